// Correcting the perspective of a picture of a flat scene taken obliquely:
// the image re-rendered as seen square-on to the scene plane, optionally
// turned in the plane and zoomed.
#pragma once

#include <cstdint>

#include "image/imgbuff.h"

struct ImgWorkPlane;

// A camera's focal lengths and principal point, in pixels.
struct CameraMatrix {
    double fx, fy;
    double cx, cy;
};
// fx = focal / (pixel width / 1000), fy likewise, cx = width x 0.5,
// cy = height x 0.5. 0 for a null record or any value not above 0.
int32_t ImgCameraMatrixFromSensor(CameraMatrix* out, double focalMm, uint32_t width, uint32_t height, double pixelWidthUm,
                                  double pixelHeightUm);

// Re-renders the image as seen square-on to a scene plane turned by
// angles[0] (pan) and angles[1] (tilt) degrees from the camera, turned in
// the plane by angles[2] (roll) and zoomed, at the image's size and format.
// Samples at tenths of a pixel in integers; what comes from outside the
// image is black, or with `white` set the format's maximum. 1 done; 0
// refused with the image unchanged: no image, camera or angles, pan or tilt
// not strictly between -90 and 90, a non-finite roll, zoom not above 0 or
// not finite, an eye ray parallel to the plane, a view that cannot be
// framed, or no memory.
int32_t ImgPerspectiveTransform(CImgBuff* image, const CameraMatrix* camera, const double* angles, double zoom, uint32_t white);
