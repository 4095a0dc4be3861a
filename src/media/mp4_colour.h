// The colours of an MP4 video track's pictures: the matrix and range its
// H.264 stream and its sample entry signal.
#pragma once

#include <cstdint>
#include <cstdio>

#include "media/i420.h"

struct Mp4Box;
struct Mp4ColourBox;
struct H264SequenceInfo;

// The conversion of the pictures of the track whose "avc1" sample entry is
// `entry` and whose first sequence parameter set is `sps` (NAL header
// first). As ffmpeg decides: the stream's own word first (the matrix when
// its colour description is present, the range when its video signal type
// is), else the sample entry's "colr" box ("nclx": matrix and range;
// "nclc": matrix), else BT.601 in limited range. Null, with the file noted
// as not supported, for a matrix that is not converted (i420_matrix).
const I420Matrix* mp4_track_matrix(FILE* file, const Mp4Box* entry, const uint8_t* sps, uint64_t sps_size);
// What the sample entry's first "colr" box of type "nclx" or "nclc" says.
Mp4ColourBox mp4_colour_box(FILE* file, const Mp4Box* entry);
// The conversion of pictures of the sequence `info` in a track whose
// sample entry says `box`, decided as mp4_track_matrix decides; null for a
// matrix that is not converted (nothing is noted).
const I420Matrix* mp4_sequence_matrix(const H264SequenceInfo& info, const Mp4ColourBox& box);
// The matrix code (H.264's matrix_coefficients) and range those pictures
// convert with, decided alike.
uint32_t mp4_sequence_colours(const H264SequenceInfo& info, const Mp4ColourBox& box, bool* full_range);
