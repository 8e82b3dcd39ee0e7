// CBOR of the cloud test endpoint (see cloud_cbor.h).
#include "cloud_cbor.h"

#include <cmath>
#include <cstring>

namespace peers {
namespace {

// Turns CBOR bytes into a tree of cbor_item and writes the ground-fix answer byte by byte.
// cbor_decode runs one reader over the input: item() takes a head byte, uint() its argument, and
// arrays and maps recurse into item() with the same position and depth. A false on the way ends
// the decode, and the output may then hold part of a tree. Encoding goes through put_head and
// put_double, which append to a string.
struct reader {
  const std::string &in;
  size_t pos = 0;
  int depth = 0;
  bool byte(uint8_t *b) {
    if (pos >= in.size()) {
      return false;
    }
    *b = static_cast<uint8_t>(in[pos++]);
    return true;
  }
  // An info below 24 is the value itself; 24 to 27 announce 1, 2, 4 or 8 big-endian bytes, so 0x19
  // 0x01 0xF4 gives 500. Other values fail, 31 included, so item() tests for an indefinite length
  // first.
  bool uint(uint8_t info, uint64_t *v) {
    if (info < 24) {
      *v = info;
      return true;
    }
    const int n = info == 24 ? 1 : info == 25 ? 2 : info == 26 ? 4 : info == 27 ? 8 : 0;
    if (n == 0 || pos + static_cast<size_t>(n) > in.size()) {
      return false;
    }
    *v = 0;
    for (int k = 0; k < n; k++) {
      *v = (*v << 8) | static_cast<uint8_t>(in[pos++]);
    }
    return true;
  }
  bool item(cbor_item *out) {
    // Bounds the recursion, so that deeply nested input cannot exhaust the stack.
    if (++depth > 32) {
      return false;
    }
    uint8_t b;
    if (!byte(&b)) {
      return false;
    }
    const uint8_t major = b >> 5;
    const uint8_t info = b & 31;
    uint64_t v = 0;
    bool ok = true;
    switch (major) {
      case 0:
      case 1:
        ok = uint(info, &v);
        out->kind = major == 0 ? cbor_item::UINT : cbor_item::NINT;
        // A negative integer is stored as -1 - v: 0x38 0x63 has v = 99 and gives -100.
        out->i = major == 0 ? static_cast<int64_t>(v) : -1 - static_cast<int64_t>(v);
        break;
      case 2:
      case 3:
        out->kind = major == 2 ? cbor_item::BYTES : cbor_item::TEXT;
        ok = info != 31 && uint(info, &v) && pos + v <= in.size();
        if (ok) {
          out->s = in.substr(pos, v);
          pos += v;
        }
        break;
      case 4:
      case 5: {
        out->kind = major == 4 ? cbor_item::ARRAY : cbor_item::MAP;
        out->indefinite = info == 31;
        const uint64_t per = major == 5 ? 2 : 1;
        if (out->indefinite) {
          while (ok && pos < in.size() && static_cast<uint8_t>(in[pos]) != 0xFF) {
            out->items.emplace_back();
            ok = item(&out->items.back());
          }
          ok = ok && pos < in.size();
          // Steps over the 0xFF break byte that ended the loop.
          pos++;
          // A map needs a value for each key, so an odd number of items fails.
          ok = ok && out->items.size() % per == 0;
        } else {
          // The cap keeps a short input from announcing a huge container; for a map, v counts
          // pairs and the loop reads 2 * v items.
          ok = uint(info, &v) && v < 1024;
          for (uint64_t k = 0; ok && k < v * per; k++) {
            out->items.emplace_back();
            ok = item(&out->items.back());
          }
        }
        break;
      }
      case 7:
        if (info == 25 || info == 26 || info == 27) {
          out->kind = cbor_item::FLOAT;
          out->float_size = info == 25 ? 2 : info == 26 ? 4 : 8;
          ok = uint(info, &v);
          if (info == 26) {
            float f;
            const uint32_t w = static_cast<uint32_t>(v);
            std::memcpy(&f, &w, 4);
            out->f = f;
          } else if (info == 27) {
            std::memcpy(&out->f, &v, 8);
          } else {
            const int e = (v >> 10) & 31;
            const double m = static_cast<double>(v & 1023);
            // Half precision: 0x3C00 has e = 15 and m = 0, so 1024 * 2^-10 = 1. With e = 0 the
            // implicit leading bit (1024) is absent.
            out->f = (e == 0 ? std::ldexp(m, -24) : std::ldexp(m + 1024, e - 25)) * ((v & 0x8000) ? -1 : 1);
          }
        } else {
          out->kind = cbor_item::SIMPLE;
          ok = info < 24;
          out->i = info;
        }
        break;
      default:
        ok = false;
        break;
    }
    depth--;
    return ok;
  }
};

void put_head(std::string &out, uint8_t major, uint64_t v) {
  if (v < 24) {
    out += static_cast<char>((major << 5) | v);
    return;
  }
  // Picks the shortest argument that holds v: 500 takes two bytes after the head.
  int n = v <= 0xFF ? 1 : v <= 0xFFFF ? 2 : v <= 0xFFFFFFFF ? 4 : 8;
  out += static_cast<char>((major << 5) | (n == 1 ? 24 : n == 2 ? 25 : n == 4 ? 26 : 27));
  for (int k = n - 1; k >= 0; k--) {
    out += static_cast<char>((v >> (8 * k)) & 0xFF);
  }
}

void put_double(std::string &out, double d) {
  uint64_t v;
  std::memcpy(&v, &d, 8);
  out += static_cast<char>(0xFB);
  for (int k = 7; k >= 0; k--) {
    out += static_cast<char>((v >> (8 * k)) & 0xFF);
  }
}

}  // namespace

const cbor_item *cbor_item::at(int64_t key) const {
  if (kind != MAP) {
    return nullptr;
  }
  // Steps over key and value pairs; with duplicate keys the first one wins.
  for (size_t k = 0; k + 1 < items.size(); k += 2) {
    if (items[k].kind == UINT && items[k].i == key) {
      return &items[k + 1];
    }
  }
  return nullptr;
}

bool cbor_decode(const std::string &in, cbor_item *out) {
  reader r{in};
  *out = {};
  // Bytes left over after the item make the decode fail.
  return r.item(out) && r.pos == in.size();
}

std::string cbor_ground_fix_answer(double lat, double lon, int64_t unc, const std::string &fulfilled_with) {
  std::string out;
  put_head(out, 5, 4);
  put_head(out, 0, 1);
  put_double(out, lat);
  put_head(out, 0, 2);
  put_double(out, lon);
  put_head(out, 0, 3);
  if (unc >= 0) {
    put_head(out, 0, static_cast<uint64_t>(unc));
  } else {
    // Major type 1 carries -1 - value, so -1 is written as argument 0.
    put_head(out, 1, static_cast<uint64_t>(-1 - unc));
  }
  put_head(out, 0, 4);
  put_head(out, 3, fulfilled_with.size());
  out += fulfilled_with;
  return out;
}

}  // namespace peers
