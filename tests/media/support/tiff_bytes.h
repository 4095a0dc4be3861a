// TIFF files built field by field for the reader's tests: directories of
// any tags, in either byte order, and LZW code streams.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kvmedia {

// Builds a TIFF file field by field, in either byte order.
class TiffBytes {
public:
    struct Field {
        uint16_t tag;
        uint16_t type;  // 3 SHORT, 4 LONG, 5 RATIONAL, 2 ASCII, 11 FLOAT
        std::vector<uint32_t> values;
    };

    explicit TiffBytes(bool big = false) : big_(big) {
        bytes_ = big ? "MM" : "II";
        Append16(42);
        Append32(0);
    }

    // Appends data at an even offset; its offset.
    uint32_t Blob(const std::string& data) {
        if (bytes_.size() % 2) bytes_.push_back('\0');
        uint32_t at = static_cast<uint32_t>(bytes_.size());
        bytes_ += data;
        return at;
    }

    // Appends a directory (out-of-line values first); the first one made
    // becomes the file's first directory. Its offset.
    uint32_t Directory(const std::vector<Field>& fields) {
        std::vector<uint32_t> value_offsets;
        for (const Field& f : fields) {
            const uint32_t size = f.type == 3 ? 2 : f.type == 5 ? 8 : f.type == 2 ? 1 : 4;
            if (size * f.values.size() <= 4) {
                value_offsets.push_back(0);
                continue;
            }
            std::string data;
            for (uint32_t v : f.values) {
                if (f.type == 5) {
                    data += Bytes32(v) + Bytes32(1);
                } else {
                    data += size == 2 ? Bytes16(static_cast<uint16_t>(v)) : size == 1 ? std::string(1, char(v)) : Bytes32(v);
                }
            }
            value_offsets.push_back(Blob(data));
        }
        uint32_t at = Blob("");
        Append16(static_cast<uint16_t>(fields.size()));
        for (size_t i = 0; i < fields.size(); ++i) {
            const Field& f = fields[i];
            Append16(f.tag);
            Append16(f.type);
            Append32(static_cast<uint32_t>(f.values.size()));
            if (value_offsets[i]) {
                Append32(value_offsets[i]);
            } else {
                std::string inline_values;
                for (uint32_t v : f.values)
                    inline_values += f.type == 3 ? Bytes16(static_cast<uint16_t>(v)) : f.type == 2 ? std::string(1, char(v)) : Bytes32(v);
                inline_values.resize(4, '\0');
                bytes_ += inline_values;
            }
        }
        Append32(0);
        if (!first_) {
            first_ = at;
            Set32(4, at);
        }
        if (last_) Set32(NextField(last_), at);
        last_ = at;
        return at;
    }

    // Position of a directory's next-directory field.
    uint32_t NextField(uint32_t dir) const {
        uint16_t n;
        memcpy(&n, &bytes_[dir], 2);
        if (big_) n = __builtin_bswap16(n);
        return dir + 2 + 12u * n;
    }
    void Set32(uint32_t at, uint32_t v) { bytes_.replace(at, 4, Bytes32(v)); }
    std::string Bytes16(uint16_t v) const {
        if (big_) v = __builtin_bswap16(v);
        return std::string(reinterpret_cast<const char*>(&v), 2);
    }
    std::string Bytes32(uint32_t v) const {
        if (big_) v = __builtin_bswap32(v);
        return std::string(reinterpret_cast<const char*>(&v), 4);
    }
    std::string& bytes() { return bytes_; }

private:
    void Append16(uint16_t v) { bytes_ += Bytes16(v); }
    void Append32(uint32_t v) { bytes_ += Bytes32(v); }
    bool big_;
    std::string bytes_;
    uint32_t first_ = 0;
    uint32_t last_ = 0;
};

using Field = TiffBytes::Field;

// The fields of an uncompressed page with one strip per `rows` rows.
inline std::vector<Field> PageFields(uint32_t w, uint32_t h, uint32_t bits, uint32_t photometric,
                              const std::vector<uint32_t>& offsets, const std::vector<uint32_t>& counts,
                              uint32_t rows, std::vector<Field> extra = {}) {
    std::vector<Field> f = {{256, 4, {w}},        {257, 4, {h}},    {258, 3, {bits}}, {262, 3, {photometric}},
                            {273, 4, offsets},    {278, 4, {rows}}, {279, 4, counts}};
    for (Field& e : extra) {
        bool replaced = false;
        for (Field& g : f)
            if (g.tag == e.tag) {
                g = e;
                replaced = true;
            }
        if (!replaced) f.push_back(e);
    }
    // Tags in ascending order, as the format wants.
    std::sort(f.begin(), f.end(), [](const Field& a, const Field& b) { return a.tag < b.tag; });
    // A field with no values stands for an absent tag.
    f.erase(std::remove_if(f.begin(), f.end(), [](const Field& g) { return g.values.empty(); }), f.end());
    return f;
}

// A grey 8-bit page whose one strip holds `pixels`.
inline uint32_t GreyPage(TiffBytes& t, uint32_t w, uint32_t h, const std::string& pixels, std::vector<Field> extra = {}) {
    uint32_t data = t.Blob(pixels);
    return t.Directory(PageFields(w, h, 8, 1, {data}, {static_cast<uint32_t>(pixels.size())}, h, std::move(extra)));
}

// Writes LZW codes most significant bit first with the width the decoder
// expects: 9 bits, one more once the next free code reaches 2^width - 1.
class LzwCodes {
public:
    LzwCodes& Clear() {
        Put(256);
        width_ = 9;
        next_ = 258;
        fresh_ = true;
        return *this;
    }
    LzwCodes& Code(unsigned code) {
        Put(code);
        if (!fresh_ && next_ < 4096) {
            ++next_;
            if (next_ == (1u << width_) - 1 && width_ < 12) ++width_;
        }
        fresh_ = false;
        return *this;
    }
    // Literal bytes, clearing before the table fills.
    LzwCodes& Literals(const std::string& bytes) {
        for (unsigned char c : bytes) {
            if (next_ >= 4000) Clear();
            Code(c);
        }
        return *this;
    }
    LzwCodes& End() {
        Put(257);
        return *this;
    }
    std::string bytes() const {
        std::string out = out_;
        if (bits_) out.push_back(static_cast<char>(acc_ << (8 - bits_)));
        return out;
    }

private:
    void Put(unsigned code) {
        for (int b = static_cast<int>(width_) - 1; b >= 0; --b) {
            acc_ = (acc_ << 1) | ((code >> b) & 1);
            if (++bits_ == 8) {
                out_.push_back(static_cast<char>(acc_));
                acc_ = 0;
                bits_ = 0;
            }
        }
    }
    unsigned width_ = 9, next_ = 258;
    bool fresh_ = true;
    unsigned acc_ = 0, bits_ = 0;
    std::string out_;
};

}  // namespace kvmedia
