/*
 * corvane-sign: signs boot-chain images.
 *
 *   corvane-sign keygen OUT.pem
 *   corvane-sign pubkey KEY.pem OUT.bin          raw public point (64 bytes)
 *   corvane-sign keyhash KEY.pem [OUT.bin]       16-byte OTP key hash (hex on stdout)
 *   corvane-sign image [options] KEY.pem IN OUT  second-stage image format
 *       --header-size N (0x200)  --load-addr A  --version M.m.r+b  --flags F
 *       --pad --slot-size N      --confirm
 *   corvane-sign validation [options] KEY.pem IN OUT
 *       --slot A (slot address)  --fw-version N  --info-offset N  --boot-offset N (0x200)
 *       first-stage validation record and firmware-info for an s-slot image
 */
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sign/sign.h"

namespace {

// Reads the whole file in binary mode; an empty file gives an empty vector rather than an error.
sign::bytes read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw sign::sign_error("cannot read " + path);
  }
  return sign::bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string &path, const void *data, size_t len) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char *>(data), static_cast<std::streamsize>(len));
  // Also catches a failed open, because writing to a stream that did not open leaves it in the
  // failed state.
  if (!out) {
    throw sign::sign_error("cannot write " + path);
  }
}

// Base 0 lets the prefix choose the radix, so 512, 0x200 and 01000 all give 512. Text without
// digits makes stoull throw, and main reports that like the other errors.
uint64_t number(const std::string &text) {
  size_t used = 0;
  uint64_t v = std::stoull(text, &used, 0);
  // stoull stops quietly at the first character it cannot use: "12k" would give 12 with used at 2,
  // while the text is 3 long, so it is rejected.
  if (used != text.size()) {
    throw sign::sign_error("bad number '" + text + "'");
  }
  return v;
}

int usage() {
  std::fputs(
      "usage: corvane-sign keygen OUT.pem\n"
      "       corvane-sign pubkey KEY.pem OUT.bin\n"
      "       corvane-sign keyhash KEY.pem [OUT.bin]\n"
      "       corvane-sign image [--header-size N] [--load-addr A] [--version M.m.r+b] [--flags F]\n"
      "                          [--pad --slot-size N] [--confirm] KEY.pem IN OUT\n"
      "       corvane-sign validation [--slot A] [--fw-version N] [--info-offset N] [--boot-offset N]\n"
      "                          KEY.pem IN OUT\n",
      stderr);
  return 2;
}

// Takes its arguments by value because it removes the command name. Options are collected for both
// signing formats before the command is looked at, so options may stand before or after the file
// names, and those of the other format have no effect.
int run(std::vector<std::string> args) {
  if (args.empty()) {
    return usage();
  }
  std::string cmd = args[0];
  args.erase(args.begin());
  sign::image_options img;
  sign::validation_options val;
  std::vector<std::string> pos;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string &a = args[i];
    // Moves i onto the value, so the loop's own step then passes it. With --slot at index 0 and
    // 0x8000 at index 1, i becomes 1 here and the loop goes on at 2. The reference a still names
    // the option, since args does not change during the loop.
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) {
        throw sign::sign_error(a + " needs a value");
      }
      return args[++i];
    };
    if (a == "--header-size") {
      img.header_size = static_cast<uint32_t>(number(value()));
    } else if (a == "--load-addr") {
      img.load_addr = static_cast<uint32_t>(number(value()));
    } else if (a == "--version") {
      img.version = sign::parse_version(value());
    } else if (a == "--flags") {
      img.flags = static_cast<uint32_t>(number(value()));
    } else if (a == "--pad") {
      img.pad = true;
    } else if (a == "--confirm") {
      // Needs no --pad beside it: sign_image pads for either flag, and then requires --slot-size.
      img.confirm = true;
    } else if (a == "--slot-size") {
      img.slot_size = static_cast<uint32_t>(number(value()));
    } else if (a == "--slot") {
      val.slot_address = static_cast<uint32_t>(number(value()));
    } else if (a == "--fw-version") {
      val.version = static_cast<int64_t>(number(value()));
    } else if (a == "--info-offset") {
      val.info_offset = static_cast<int64_t>(number(value()));
    } else if (a == "--boot-offset") {
      val.boot_offset = static_cast<uint32_t>(number(value()));
    } else if (a.rfind("--", 0) == 0) {
      throw sign::sign_error("unknown option " + a);
    } else {
      pos.push_back(a);
    }
  }
  // The number of file names is part of each match, so a known command with the wrong count falls
  // through to the usage text and exit code 2.
  if (cmd == "keygen" && pos.size() == 1) {
    std::string pem = sign::key::generate().to_pem();
    write_file(pos[0], pem.data(), pem.size());
    return 0;
  }
  if (cmd == "pubkey" && pos.size() == 2) {
    sign::bytes pub = sign::key::from_file(pos[0]).public_key();
    write_file(pos[1], pub.data(), pub.size());
    return 0;
  }
  if (cmd == "keyhash" && (pos.size() == 1 || pos.size() == 2)) {
    sign::bytes h = sign::otp_key_hash(sign::key::from_file(pos[0]));
    for (uint8_t b : h) {
      std::printf("%02x", b);
    }
    std::printf("\n");
    if (pos.size() == 2) {
      write_file(pos[1], h.data(), h.size());
    }
    return 0;
  }
  if (cmd == "image" && pos.size() == 3) {
    // The input is read completely and signed before the output is opened. IN and OUT may
    // therefore be the same path, and a signing error leaves an existing output as it was.
    sign::bytes out = sign::sign_image(read_file(pos[1]), sign::key::from_file(pos[0]), img);
    write_file(pos[2], out.data(), out.size());
    return 0;
  }
  if (cmd == "validation" && pos.size() == 3) {
    sign::bytes out = sign::sign_validation(read_file(pos[1]), sign::key::from_file(pos[0]), val);
    write_file(pos[2], out.data(), out.size());
    return 0;
  }
  return usage();
}

}  // namespace

int main(int argc, char **argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception &e) {
    std::fprintf(stderr, "corvane-sign: %s\n", e.what());
    return 1;
  }
}
