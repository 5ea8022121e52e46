/*
 * Builds ISO base media file bytes by hand for tests. Big-endian helpers write the fields, and
 * mp4_box wraps a body with its size and type. sound_trak nests tkhd, an optional edts/elst and an
 * mdia holding an optional mdhd, an hdlr and a one-entry stsd. mp4_file puts the tracks into a
 * moov between an ftyp and a zero-filled mdat; most fixed fields are zero.
 */
#include "tests/support/mp4_boxes.h"

namespace tamberlin::testing {
namespace {

// Writes the most significant byte first, the order box fields use.
void put32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}
void put64(Bytes& out, uint64_t v) {
  put32(out, uint32_t(v >> 32));
  put32(out, uint32_t(v));
}
void put_text(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

}  // namespace

Bytes mp4_box(std::string_view type, std::span<const uint8_t> body, bool large) {
  Bytes out;
  // A large box has size field 1, then the type, then a 64-bit size that counts 16 header bytes: a
  // 10-byte body gives 26.
  if (large) {
    put32(out, 1);
    put_text(out, type);
    put64(out, 16 + body.size());
  } else {
    put32(out, uint32_t(8 + body.size()));
    put_text(out, type);
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes sound_trak(const SoundTrack& track) {
  Bytes hdlr;
  put32(hdlr, 0);  // version and flags
  put32(hdlr, 0);  // pre-defined
  // The handler type is written as given, so a text other than four characters shifts every later
  // field.
  put_text(hdlr, track.handler);
  put32(hdlr, 0);
  put32(hdlr, 0);
  put32(hdlr, 0);
  hdlr.push_back(0);  // empty name

  // A single sample entry whose fixed audio fields are all zero.
  Bytes entry_body(28, 0);  // an audio sample entry's fixed fields
  Bytes stsd;
  put32(stsd, 0);
  put32(stsd, 1);
  stsd = concat({stsd, mp4_box(track.sample_entry, entry_body)});
  Bytes minf = mp4_box("minf", mp4_box("stbl", mp4_box("stsd", stsd)));

  Bytes mdia_children = concat({mp4_box("hdlr", hdlr), minf});
  if (track.mdhd_version) {
    Bytes mdhd;
    mdhd.push_back(*track.mdhd_version);
    mdhd.insert(mdhd.end(), 3, 0);
    if (*track.mdhd_version == 1) {
      put64(mdhd, 0);
      put64(mdhd, 0);
      put32(mdhd, track.timescale);
      put64(mdhd, 0);
    } else {
      put32(mdhd, 0);
      put32(mdhd, 0);
      put32(mdhd, track.timescale);
      put32(mdhd, 0);
    }
    put32(mdhd, 0);  // language and pre-defined
    // mdhd is placed before hdlr inside the media box.
    mdia_children = concat({mp4_box("mdhd", mdhd), mdia_children});
  }

  Bytes trak_children = mp4_box("tkhd", Bytes(84, 0));
  if (track.edit_list) {
    Bytes elst;
    elst.push_back(track.elst_version);
    elst.insert(elst.end(), 3, 0);
    put32(elst, track.entries);
    // The count field takes `entries` as given, but at most two entries follow, so a count above
    // two claims more entries than the body holds.
    for (uint32_t i = 0; i < std::min<uint32_t>(track.entries, 2); ++i) {
      if (track.elst_version == 1) {
        put64(elst, 441000);
        put64(elst, uint64_t(track.media_time));
      } else {
        put32(elst, 441000);
        // The 32-bit form goes through int32_t, so a negative media time such as -1 is written as
        // 0xFFFFFFFF.
        put32(elst, uint32_t(int32_t(track.media_time)));
      }
      put32(elst, track.media_rate);
    }
    // Resizing cuts the body short, or pads it with zeros when the size is larger.
    if (track.elst_size) elst.resize(*track.elst_size);
    trak_children = concat({trak_children, mp4_box("edts", mp4_box("elst", elst))});
  }
  trak_children = concat({trak_children, mp4_box("mdia", mdia_children)});
  return mp4_box("trak", trak_children);
}

Bytes moov_body(std::initializer_list<Bytes> traks) {
  Bytes body = mp4_box("mvhd", Bytes(100, 0));
  for (const Bytes& trak : traks) body.insert(body.end(), trak.begin(), trak.end());
  return body;
}

Bytes mp4_file(std::initializer_list<Bytes> traks) {
  Bytes ftyp;
  // Major brand "M4A ", minor version 512, then the compatible brands "M4A ", "isom" and "iso2".
  put_text(ftyp, "M4A ");
  put32(ftyp, 512);
  put_text(ftyp, "M4A isomiso2");
  return concat({mp4_box("ftyp", ftyp), mp4_box("moov", moov_body(traks)), mp4_box("mdat", Bytes(64, 0))});
}

}  // namespace tamberlin::testing
