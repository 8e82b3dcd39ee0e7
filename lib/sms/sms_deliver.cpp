/*
 * SMS-DELIVER decoding: one decoder per PDU field (service-centre
 * address, first octet, originating address, protocol identifier, data
 * coding scheme, time stamp, user data length, user data header), run in
 * order by the parser, then the payload decoder. Every decoder checks the
 * bytes left in the PDU before it reads them.
 *
 * Runs in the IPC interrupt, one PDU at a time: the parser instance and
 * the septet buffer are static; the decoded-field block is allocated per
 * parse and freed on every outcome.
 */
#include "sms_deliver.h"

#include <algorithm>
#include <bit>
#include <iterator>
#include <cstring>

#include "rtos/errno.h"
#include "rtos/log.h"
#include "string_conversion.h"

LOG_MODULE_DECLARE(sms);

namespace {

// User data header indicator: bit 6 of the first octet. 0x44 has it set, 0x04 does not.
constexpr uint8_t kUdhiBit = 1u << 6;
// Values of the two alphabet bits in the normalised data coding scheme. The remaining value, 3, is
// refused as reserved by the payload decoder.
constexpr uint8_t kAlphabet7bit = 0;
constexpr uint8_t kAlphabet8bit = 1;
constexpr uint8_t kAlphabetUcs2 = 2;
// Upper limit for the user data length, in septets or octets depending on the alphabet. It must
// not exceed the size of sms_payload_tmp, which receives one byte per septet.
constexpr uint8_t kMaxUdl = 160;
constexpr uint8_t kTimestampLen = 7;
/* Type of number in the type-of-address octet; 5 is alphanumeric. */
constexpr uint8_t kTypeOfNumberMask = 0x70;
constexpr uint8_t kTypeOfNumberAlphanumeric = 0x50;

/* The unpacked septets of a 7-bit message. */
uint8_t sms_payload_tmp[SMS_MAX_PAYLOAD_LEN_CHARS];

// Holds the PDU bytes and the read position of the parse in progress. parser_create zeroes it each
// time, so nothing carries over from the previous PDU.
parser sms_deliver;

// The block is allocated zeroed with the data_size given in sms_deliver_api, which must stay the
// size of this type. Fields that no decoder writes therefore read as zero: udhl is 0 when the PDU
// has no user data header.
pdu_deliver_data *deliver_data(parser *p) { return static_cast<pdu_deliver_data *>(p->data); }

// Skips the service-centre address without storing it. The length octet does not count itself:
// 0x07 consumes 8 bytes, and 0x00 (no address) consumes 1.
int decode_pdu_deliver_smsc(parser *p, uint8_t *buf) {
  const size_t left = parser_bytes_left(p, buf);
  if (left < 1 || left < 1u + buf[0]) {
    return -EMSGSIZE;
  }
  return 1 + buf[0];
}

int decode_pdu_deliver_header(parser *p, uint8_t *buf) {
  if (parser_bytes_left(p, buf) < 1) {
    return -EMSGSIZE;
  }
  std::memcpy(&deliver_data(p)->header, buf, 1);
  return 1;
}

// Decodes the originating address. The length octet counts semi-octets, not bytes, so an odd count
// is rounded up: 11 digits occupy 6 octets, and with the length and type octets 8 bytes are
// consumed.
int decode_pdu_oa_field(parser *p, uint8_t *buf) {
  const size_t left = parser_bytes_left(p, buf);
  if (left < 2) {
    return -EMSGSIZE;
  }
  sms_address &oa = deliver_data(p)->oa;
  const uint8_t digits = buf[0];
  oa.length = digits;
  oa.type = buf[1];
  // Keeps the digits and their NUL within address_str, which has room for 20 characters and the
  // terminator. It must come before the copy loop.
  if (digits > SMS_MAX_ADDRESS_LEN_CHARS) {
    LOG_ERR("Maximum address length (%d) exceeded %d. Aborting decoding.", SMS_MAX_ADDRESS_LEN_CHARS, digits);
    return -EINVAL;
  }
  const int octets = (digits + 1) / 2;
  if (left < 2u + octets) {
    return -EMSGSIZE;
  }
  if ((oa.type & kTypeOfNumberMask) == kTypeOfNumberAlphanumeric) {
    /* A name in packed 7-bit characters: the length counts the
     * semi-octets it fills, so digits * 4 / 7 characters (at most 11). */
    const uint8_t chars = static_cast<uint8_t>(digits * 4 / 7);
    const uint8_t n = string_conversion_gsm7bit_to_ascii(buf + 2, reinterpret_cast<uint8_t *>(oa.address_str), chars,
                                                         true);
    oa.address_str[n] = '\0';
    // Replaces the semi-octet count with the number of characters. The bytes consumed still follow
    // from the original count, so the next decoder starts at the right place.
    oa.length = n;
    return 2 + octets;
  }
  // The low nibble comes first: octet 0x21 gives "12". With an odd count the loop ends before the
  // high nibble of the last octet, so the filler there is never read.
  for (int i = 0; i < digits; i++) {
    const uint8_t octet = buf[2 + i / 2];
    const uint8_t nibble = (i % 2 == 0) ? (octet & 0x0F) : (octet >> 4);
    // A nibble that is not a decimal digit becomes '0' and decoding goes on, so the text keeps its
    // length and the message is still delivered.
    if (nibble > 9) {
      LOG_WRN("Invalid BCD nibble %d at index %d", nibble, i / 2);
      oa.address_str[i] = '0';
    } else {
      oa.address_str[i] = static_cast<char>('0' + nibble);
    }
  }
  oa.address_str[digits] = '\0';
  return 2 + octets;
}

int decode_pdu_pid_field(parser *p, uint8_t *buf) {
  if (parser_bytes_left(p, buf) < 1) {
    return -EMSGSIZE;
  }
  deliver_data(p)->pid = buf[0];
  return 1;
}

// Brings both accepted coding groups to the one layout of pdu_dcs_field, so later decoders look
// only at its alphabet bits. For example 0xF6 becomes 0x16: class 2, 8-bit alphabet, class
// present. Values from 0x40 to 0xEF end the parse with -EINVAL.
int decode_pdu_dcs_field(parser *p, uint8_t *buf) {
  if (parser_bytes_left(p, buf) < 1) {
    return -EMSGSIZE;
  }
  uint8_t value = buf[0];
  if (value <= 0x3F) {
    /* General coding group: stored as it is. */
  } else if (value >= 0xF0) {
    /* Data coding / message class: class from bits 0-1, 8-bit data when
     * bit 2 is set, class present. */
    value = static_cast<uint8_t>((value & 0x07) | 0x10);
  } else {
    LOG_ERR("Unsupported data coding scheme (0x%02X)", value);
    return -EINVAL;
  }
  std::memcpy(&deliver_data(p)->dcs, &value, 1);
  return 1;
}

// Time stamp octets carry the tens in the low nibble: 0x42 gives 2 * 10 + 4 = 24. The nibbles are
// not range-checked.
uint8_t swapped_bcd(uint8_t octet) { return static_cast<uint8_t>((octet & 0x0F) * 10 + (octet >> 4)); }

int decode_pdu_scts_field(parser *p, uint8_t *buf) {
  if (parser_bytes_left(p, buf) < kTimestampLen) {
    return -EMSGSIZE;
  }
  sms_time &t = deliver_data(p)->timestamp;
  t.year = swapped_bcd(buf[0]);
  t.month = swapped_bcd(buf[1]);
  t.day = swapped_bcd(buf[2]);
  t.hour = swapped_bcd(buf[3]);
  t.minute = swapped_bcd(buf[4]);
  t.second = swapped_bcd(buf[5]);
  const uint8_t tz = buf[6];
  // Bit 3 is the sign, which leaves three bits for the tens. 0x8A gives 2 * 10 + 8 = 28 with the
  // sign set, so -28 quarter hours, or UTC-7.
  const int quarters = (tz & 0x07) * 10 + (tz >> 4);
  t.timezone = static_cast<int8_t>((tz & 0x08) ? -quarters : quarters);
  return kTimestampLen;
}

// Stores the length unchecked. It counts septets for 7-bit text and octets for 8-bit data, and the
// payload decoder applies the limit.
int decode_pdu_udl_field(parser *p, uint8_t *buf) {
  if (parser_bytes_left(p, buf) < 1) {
    return -EMSGSIZE;
  }
  deliver_data(p)->udl = buf[0];
  return 1;
}

void concat_clear(sms_udh_concat &c) { c = {}; }

// Drops concatenation info that a listener could not use for reassembly, such as part 3 of 2 or
// part 0. The message itself is still delivered, with present false.
void concat_check(sms_udh_concat &c) {
  if (c.total_msgs == 0) {
    LOG_ERR("Total number of concatenated messages must be higher than 0, ignoring concatenated info");
    concat_clear(c);
    return;
  }
  if (c.seq_number == 0 || c.seq_number > c.total_msgs) {
    LOG_ERR("Sequence number of current concatenated message (%d) must be higher than 0 and smaller or equal "
            "than total number of messages (%d), ignoring concatenated info",
            c.seq_number, c.total_msgs);
    concat_clear(c);
  }
}

// Reads the concatenation and port elements of the user data header, if there is one. The return
// value sets where the payload decoder starts: behind the header for 8-bit data, but at its length
// octet for 7-bit text, whose septets are counted from there.
int decode_pdu_udh(parser *p, uint8_t *buf) {
  pdu_deliver_data *d = deliver_data(p);
  if (!(std::bit_cast<uint8_t>(d->header) & kUdhiBit)) {
    return 0;
  }
  const size_t left = parser_bytes_left(p, buf);
  if (left < 1) {
    return -EMSGSIZE;
  }
  // Counts the length octet too, so a header announcing 5 octets gives 6. 0xFF would wrap to 0 and
  // pass both comparisons below, hence its own check.
  d->udhl = static_cast<uint8_t>(buf[0] + 1);
  if (buf[0] == 0xFF) {
    /* 256 does not fit the octet and is larger than any user data. */
    LOG_ERR("User Data Header Length %d is bigger than User-Data-Length %d", 256, d->udl);
    return -EMSGSIZE;
  }
  if (d->udhl > d->udl) {
    LOG_ERR("User Data Header Length %d is bigger than User-Data-Length %d", d->udhl, d->udl);
    return -EMSGSIZE;
  }
  if (d->udhl > left) {
    LOG_ERR("User Data Header Length %d is bigger than remaining input data length %d", d->udhl,
            static_cast<int>(left));
    return -EMSGSIZE;
  }

  size_t off = 1;
  // Walks the elements (identifier, length, content). For 05 00 03 2A 02 01, udhl is 6; the
  // element at offset 1 has length 3 and yields reference 42, part 1 of 2, and off becomes 6,
  // which ends the loop.
  while (off < d->udhl) {
    // The first condition must stay first: it ensures the length octet lies inside the header
    // before the second one reads it.
    if (off + 2 > d->udhl || off + 2 + buf[off + 1] > d->udhl) {
      /* An element runs past the header: nothing of it can be trusted. */
      concat_clear(d->udh_concat);
      d->udh_app_port = {};
      break;
    }
    const uint8_t id = buf[off];
    const uint8_t len = buf[off + 1];
    const uint8_t *ie = buf + off + 2;
    switch (id) {
      case 0x00:
        // This break leaves only the switch, so an element with an unexpected length is stepped
        // over and the walk continues.
        if (len != 3) {
          LOG_ERR("Concatenated short messages, 8-bit reference number: IE length 3 required, %d received", len);
          break;
        }
        d->udh_concat = {true, ie[0], ie[1], ie[2]};
        concat_check(d->udh_concat);
        break;
      case 0x04:
        if (len != 2) {
          LOG_ERR("Application port addressing scheme, 8 bit address: IE length 2 required, %d received", len);
          break;
        }
        d->udh_app_port = {true, ie[0], ie[1]};
        break;
      case 0x05:
        if (len != 4) {
          LOG_ERR("Application port addressing scheme, 16 bit address: IE length 4 required, %d received", len);
          break;
        }
        // Ports are sent high octet first, destination before source: 0x0B 0x84 is port 2948.
        d->udh_app_port = {true, static_cast<uint16_t>(ie[0] << 8 | ie[1]), static_cast<uint16_t>(ie[2] << 8 | ie[3])};
        break;
      case 0x08:
        if (len != 4) {
          LOG_ERR("Concatenated short messages, 16-bit reference number: IE length 4 required, %d received", len);
          break;
        }
        d->udh_concat = {true, static_cast<uint16_t>(ie[0] << 8 | ie[1]), ie[2], ie[3]};
        concat_check(d->udh_concat);
        break;
      default:
        LOG_WRN("Ignoring not supported User Data Header information element id=0x%02X, length=%d", id, len);
        break;
    }
    off += 2 + len;
  }
  /* 7-bit: the header is part of the septet stream; the payload decoder
   * skips it. */
  return d->dcs.alphabet == kAlphabet7bit ? 0 : d->udhl;
}

// Writes the text or data to the parser's payload buffer and returns its length. A PDU with fewer
// bytes than its user data length announces is not an error: what is there gets decoded.
int decode_pdu_deliver_message(parser *p, uint8_t *buf) {
  pdu_deliver_data *d = deliver_data(p);
  const size_t left = parser_bytes_left(p, buf);
  switch (d->dcs.alphabet) {
    case kAlphabet7bit: {
      if (d->udl > kMaxUdl) {
        LOG_ERR("User Data Length (%d) exceeds maximum length (%d) in SMS spec", d->udl, kMaxUdl);
        return -EMSGSIZE;
      }
      // Whole septets in the remaining bytes: 140 octets hold 160, 10 octets hold 11.
      const size_t available = left * 8 / 7;
      const auto septets = static_cast<uint8_t>(std::min<size_t>(d->udl, available));
      /* Header and fill bits take whole septets; they are skipped before
       * conversion, so header octets never pass for escape septets. */
      const size_t header_septets = (d->udhl * 8 + 6) / 7;
      string_conversion_7bit_sms_unpacking(buf, sms_payload_tmp, septets);
      // Data that ends within the header gives an empty payload; without this test the subtraction
      // below would go negative.
      if (septets < header_septets) {
        return 0;
      }
      const auto text_septets = static_cast<uint8_t>(septets - header_septets);
      const uint8_t n =
          string_conversion_gsm7bit_to_ascii(sms_payload_tmp + header_septets, sms_payload_tmp, text_septets, false);
      const uint8_t count = std::min(n, p->payload_buf_size);
      std::memcpy(p->payload, sms_payload_tmp, count);
      return count;
    }
    case kAlphabet8bit: {
      if (d->udl > kMaxUdl) {
        LOG_ERR("User Data Length (%d) exceeds maximum length (%d) in SMS spec", d->udl, kMaxUdl);
        return -EMSGSIZE;
      }
      // The subtraction cannot go negative, because decode_pdu_udh refuses a header longer than
      // the user data. left already excludes the header here: udl 20 with udhl 6 gives at most 14
      // octets.
      size_t count = std::min<size_t>(d->udl - d->udhl, left);
      count = std::min<size_t>(count, p->payload_buf_size);
      std::memcpy(p->payload, buf, count);
      return static_cast<int>(count);
    }
    case kAlphabetUcs2:
      LOG_ERR("Unsupported data coding scheme: UCS2");
      return -ENOTSUP;
    default:
      LOG_ERR("Unsupported data coding scheme: Reserved");
      return -ENOTSUP;
  }
}

// Run in the order of the fields in the PDU. decode_pdu_udh also depends on earlier results: the
// first octet, the alphabet and the user data length.
parser_module sms_pdu_deliver_parsers[] = {
    decode_pdu_deliver_smsc, decode_pdu_deliver_header, decode_pdu_oa_field,  decode_pdu_pid_field,
    decode_pdu_dcs_field,    decode_pdu_scts_field,     decode_pdu_udl_field, decode_pdu_udh,
};

parser_module *sms_deliver_get_parsers() { return sms_pdu_deliver_parsers; }
parser_decoder sms_deliver_get_decoder() { return decode_pdu_deliver_message; }
int sms_deliver_get_parser_count() { return static_cast<int>(std::size(sms_pdu_deliver_parsers)); }

// header must point to an sms_deliver_header. Everything is copied by value, so the result
// outlives the decoded-field block.
int sms_deliver_get_header(parser *p, void *header) {
  const pdu_deliver_data *d = deliver_data(p);
  auto *h = static_cast<sms_deliver_header *>(header);
  h->time = d->timestamp;
  h->originating_address = d->oa;
  h->app_port = d->udh_app_port;
  h->concatenated = d->udh_concat;
  return 0;
}

}  // namespace

const parser_api sms_deliver_api = {
    sizeof(pdu_deliver_data), sms_deliver_get_parsers, sms_deliver_get_decoder, sms_deliver_get_parser_count,
    sms_deliver_get_header,
};

// Leaves data->type to the caller. On an error payload_len and the terminator are not written, so
// data is to be used only after a return of 0.
int sms_deliver_pdu_parse(const char *pdu, struct sms_data *data) {
  if (pdu == nullptr || data == nullptr) {
    return -EINVAL;
  }
  std::memset(&data->header, 0, sizeof(data->header));
  int err = parser_create(&sms_deliver, &sms_deliver_api);
  if (err) {
    return err;
  }
  err = parser_process_str(&sms_deliver, pdu);
  if (err) {
    LOG_ERR("Parsing error (%d) in decoding SMS-DELIVER message", err);
    parser_delete(&sms_deliver);
    return err;
  }
  // Both calls read the decoded-field block and must come before parser_delete. The header is
  // filled first, so it is already set when the payload is then refused, for example with -ENOTSUP
  // for UCS2.
  parser_get_header(&sms_deliver, &data->header.deliver);
  const int len = parser_get_payload(&sms_deliver, data->payload, SMS_MAX_PAYLOAD_LEN_CHARS);
  parser_delete(&sms_deliver);
  if (len < 0) {
    LOG_ERR("Decoding SMS-DELIVER payload failed: %d", len);
    return len;
  }
  data->payload_len = len;
  // len is at most 160, the size passed to parser_get_payload, so the terminator fits in the 161st
  // byte.
  data->payload[len] = '\0';
  return 0;
}
