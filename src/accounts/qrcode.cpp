/*
 * Turns a text into a QR symbol and the symbol into an in-memory PNG. QrPng drives the rest:
 * QrModules gives the grid of dark and light modules, the grid is stretched into gray pixels, and
 * EncodeGrayPng compresses these and frames them as PNG chunks. Nothing is shared between calls;
 * each step reports failure through its result and `err`.
 */
#include "accounts/qrcode.h"

#include <qrencode.h>
#include <zlib.h>

#include <cerrno>
#include <memory>

namespace karuv::accounts {

namespace {

// Most significant byte first, as PNG stores its integers: 200 becomes 00 00 00 C8.
void PutU32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// Length, type, data and the CRC over type and data.
void PutChunk(std::string& out, const char type[4], std::string_view data) {
  PutU32(out, static_cast<uint32_t>(data.size()));
  // Marks the place after the length, which the CRC must not cover. Empty data, as in IEND, still
  // gets a CRC over the four type bytes.
  const size_t start = out.size();
  out.append(type, 4);
  out.append(data);
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(out.data() + start), static_cast<uInt>(out.size() - start));
  PutU32(out, static_cast<uint32_t>(crc));
}

struct QrFree {
  void operator()(QRcode* c) const { QRcode_free(c); }
};

}  // namespace

bool QrModules(std::string_view text, std::vector<bool>* modules, int* width, std::string* err) {
  // Cleared so that an ERANGE left by an earlier call is not reported below as a text that is too
  // long.
  errno = 0;
  std::unique_ptr<QRcode, QrFree> code;
  // The string form stops at the first NUL and would encode a shortened text, so such texts go by
  // length.
  if (text.find('\0') == std::string_view::npos) {
    // The string form picks numeric and alphanumeric segments where they are shorter.
    const std::string s(text);
    code.reset(QRcode_encodeString(s.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  } else {
    code.reset(QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                                 QR_ECLEVEL_M));
  }
  if (!code) {
    *err = errno == ERANGE ? "text too long for a QR code" : "QR encoding failed";
    return false;
  }
  const int w = code->width;
  modules->assign(static_cast<size_t>(w) * w, false);
  // Only the lowest bit of a libqrencode module byte is its colour; the others describe its role
  // in the symbol.
  for (size_t i = 0; i < modules->size(); ++i) (*modules)[i] = (code->data[i] & 1) != 0;
  *width = w;
  return true;
}

bool EncodeGrayPng(const std::vector<uint8_t>& pixels, int width, int height, std::string* png, std::string* err) {
  // The signs come first: a negative size cast to size_t would become huge.
  if (width <= 0 || height <= 0 || pixels.size() != static_cast<size_t>(width) * height) {
    *err = "pixel count does not match the size";
    return false;
  }
  // Each scanline starts with its filter type, 0 (none).
  std::string raw;
  raw.reserve(static_cast<size_t>(width + 1) * height);
  for (int y = 0; y < height; ++y) {
    raw.push_back('\0');
    raw.append(reinterpret_cast<const char*>(pixels.data()) + static_cast<size_t>(y) * width, width);
  }
  // On input packed_len is the room in the buffer, on return the bytes used; without the resize
  // below, IDAT would end in padding.
  uLongf packed_len = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_len, '\0');
  int rc = compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_len, reinterpret_cast<const Bytef*>(raw.data()),
                     static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION);
  if (rc != Z_OK) {
    *err = "zlib compress2 failed";
    return false;
  }
  packed.resize(packed_len);

  std::string ihdr;
  PutU32(ihdr, static_cast<uint32_t>(width));
  PutU32(ihdr, static_cast<uint32_t>(height));
  ihdr.push_back(8);  // bit depth
  ihdr.push_back(0);  // grayscale
  ihdr.push_back(0);  // deflate
  ihdr.push_back(0);  // adaptive filtering
  ihdr.push_back(0);  // no interlace

  png->assign("\x89PNG\r\n\x1a\n", 8);
  PutChunk(*png, "IHDR", ihdr);
  PutChunk(*png, "IDAT", packed);
  PutChunk(*png, "IEND", {});
  return true;
}

bool QrPng(std::string_view text, int size, std::string* png, std::string* err) {
  std::vector<bool> modules;
  int w = 0;
  if (!QrModules(text, &modules, &w, err)) return false;
  // Also stops a zero or negative size before it reaches the allocation and the divisions.
  if (size < w) {
    *err = "image smaller than the symbol";
    return false;
  }
  std::vector<uint8_t> pixels(static_cast<size_t>(size) * size);
  for (int y = 0; y < size; ++y) {
    // Integer division picks the source module: with w 25 and size 200, rows 0 to 7 read module
    // row 0 and row 199 reads 24.
    const int my = y * w / size;
    for (int x = 0; x < size; ++x) {
      const int mx = x * w / size;
      pixels[static_cast<size_t>(y) * size + x] = modules[static_cast<size_t>(my) * w + mx] ? 0 : 255;
    }
  }
  return EncodeGrayPng(pixels, size, size, png, err);
}

}  // namespace karuv::accounts
