/*
 * Appends the header boxes of an MP4 file to a Boxes buffer that the caller owns. The order of
 * calls is the layout of the file: a box takes in whatever is appended between its open and its
 * close, so an inner box has to be closed before the one around it. The caller puts a whole movie
 * together from the smaller functions. movie_fragment_header works in buffers of its own instead,
 * since the offsets it writes depend on the finished size of the moof.
 */
#include "standin/mp4_boxes.hpp"

#include <limits>

namespace standin {
namespace {

// Sample flags of a written run (8.8.3.1): a sync sample depends on no other; any other
// depends on others and is not a sync sample.
constexpr std::uint32_t kSyncSampleFlags = 0x02000000;
constexpr std::uint32_t kOtherSampleFlags = 0x01010000;
// trun flags: data offset, and per sample its duration, size, flags and composition offset.
constexpr std::uint32_t kTrunAllFields = 0x000F01;
// tfhd flags: the data of every run is found from the start of its moof.
constexpr std::uint32_t kTfhdBaseIsMoof = 0x020000;

}  // namespace

void unity_matrix(Boxes& boxes) {
  // Row by row, a 3x3 matrix whose first two columns are 16.16 fixed point and whose last is 2.30,
  // so 1.0 is 0x00010000 in the first two rows and 0x40000000 in the last.
  for (std::uint32_t value : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) {
    boxes.u32(value);
  }
}

void file_type(Boxes& boxes, bool fragmented) {
  const std::size_t ftyp = boxes.open("ftyp");
  boxes.bytes(fragmented ? "iso6" : "isom");
  boxes.u32(0);
  // Compatible brands are four characters each with no count in front; the box size tells how many
  // there are, here four in 8 + 4 + 4 + 16 = 32 bytes.
  boxes.bytes(fragmented ? "iso6isomavc1mp41" : "isomiso2avc1mp41");
  boxes.close(ftyp);
}

void movie_header(Boxes& boxes, std::uint64_t duration, std::size_t track_count) {
  const std::size_t mvhd = boxes.open_full("mvhd", 1, 0);
  boxes.u64(0);
  boxes.u64(0);
  boxes.u32(kMovieTimescale);
  boxes.u64(duration);
  boxes.u32(0x00010000);  // rate 1.0
  boxes.u16(0x0100);      // volume 1.0
  boxes.zeros(10);
  unity_matrix(boxes);
  boxes.zeros(24);
  // The next free track id: ids run from 1, so with 2 tracks it is 3.
  boxes.u32(track_count + 1);
  boxes.close(mvhd);
}

void track_header(Boxes& boxes, const Mp4Track& track, std::uint32_t id, std::uint64_t duration) {
  const std::size_t tkhd = boxes.open_full("tkhd", 1, 0x3 /* enabled, in movie */);
  boxes.u64(0);
  boxes.u64(0);
  boxes.u32(id);
  boxes.u32(0);
  boxes.u64(duration);
  boxes.zeros(8);
  boxes.u16(0);  // layer
  boxes.u16(0);  // alternate group
  boxes.u16(track.handler == "soun" ? 0x0100 : 0);
  boxes.u16(0);
  unity_matrix(boxes);
  // Copied as they are into 16.16 fixed-point fields, where 1920 pixels is 0x07800000.
  boxes.u32(track.width);
  boxes.u32(track.height);
  boxes.close(tkhd);
}

void edit_list(Boxes& boxes, std::uint64_t empty_before, std::uint64_t media_start,
               std::uint64_t shown) {
  const std::size_t edts = boxes.open("edts");
  const std::size_t elst = boxes.open_full("elst", 1, 0);
  // With empty_before 500, media_start 180000 and shown 10000 there are two entries: half a second
  // of nothing, then ten seconds of media from tick 180000.
  boxes.u32(empty_before > 0 ? 2 : 1);
  if (empty_before > 0) {
    boxes.u64(empty_before);
    boxes.u64(std::numeric_limits<std::uint64_t>::max());  // media time -1: nothing shown
    boxes.u32(0x00010000);                                 // rate 1.0
  }
  boxes.u64(shown);
  boxes.u64(media_start);
  boxes.u32(0x00010000);
  boxes.close(elst);
  boxes.close(edts);
}

OpenMedia open_media(Boxes& boxes, const Mp4Track& track, std::uint64_t media_duration) {
  OpenMedia open;
  open.mdia = boxes.open("mdia");
  const std::size_t mdhd = boxes.open_full("mdhd", 1, 0);
  boxes.u64(0);
  boxes.u64(0);
  boxes.u32(track.timescale);
  boxes.u64(media_duration);
  boxes.u16(0x55C4);  // "und", packed ISO 639-2/T
  boxes.u16(0);
  boxes.close(mdhd);
  boxes.bytes(track.hdlr_box);
  open.minf = boxes.open("minf");
  if (track.media_header_box.empty()) {
    const std::size_t nmhd = boxes.open_full("nmhd", 0, 0);
    boxes.close(nmhd);
  } else {
    boxes.bytes(track.media_header_box);
  }
  const std::size_t dinf = boxes.open("dinf");
  const std::size_t dref = boxes.open_full("dref", 0, 0);
  boxes.u32(1);
  const std::size_t url = boxes.open_full("url ", 0, 1 /* media in this file */);
  boxes.close(url);
  boxes.close(dref);
  boxes.close(dinf);
  return open;
}

void empty_sample_tables(Boxes& boxes, const Mp4Track& track) {
  const std::size_t stbl = boxes.open("stbl");
  boxes.bytes(track.stsd_box);
  for (const char* type : {"stts", "stsc", "stco"}) {
    const std::size_t box = boxes.open_full(type, 0, 0);
    boxes.u32(0);
    boxes.close(box);
  }
  const std::size_t stsz = boxes.open_full("stsz", 0, 0);
  // Two 32-bit fields, the common sample size and the sample count, which is why this table is not
  // in the loop above.
  boxes.u64(0);
  boxes.close(stsz);
  boxes.close(stbl);
}

void movie_extends(Boxes& boxes, std::size_t track_count, std::uint64_t duration) {
  const std::size_t mvex = boxes.open("mvex");
  if (duration != 0) {
    const std::size_t mehd = boxes.open_full("mehd", 1, 0);
    boxes.u64(duration);
    boxes.close(mehd);
  }
  for (std::size_t t = 0; t < track_count; ++t) {
    const std::size_t trex = boxes.open_full("trex", 0, 0);
    boxes.u32(t + 1);
    boxes.u32(1);
    // Default duration, size and flags are 0, so the runs must carry these per sample, as
    // kTrunAllFields makes them do.
    boxes.zeros(12);
    boxes.close(trex);
  }
  boxes.close(mvex);
}

void media_data_header(Boxes& boxes, std::uint64_t payload) {
  // The short form holds at most 4294967287 payload bytes; from one more on, a size of 1 announces
  // a 64-bit size after the type and the header grows from 8 to 16 bytes.
  if (payload + 8 > std::numeric_limits<std::uint32_t>::max()) {
    boxes.u32(1);
    boxes.bytes("mdat");
    boxes.u64(payload + 16);
    return;
  }
  boxes.u32(payload + 8);
  boxes.bytes("mdat");
}

std::string movie_fragment_header(std::uint32_t sequence, const std::vector<TrackRun>& runs) {
  Boxes moof;
  const std::size_t moof_at = moof.open("moof");
  const std::size_t mfhd = moof.open_full("mfhd", 0, 0);
  moof.u32(sequence);
  moof.close(mfhd);
  std::vector<std::pair<std::size_t, std::uint64_t>> data_offsets;
  std::uint64_t data_bytes = 0;
  for (const auto& run : runs) {
    if (run.samples.empty()) continue;
    const std::size_t traf = moof.open("traf");
    const std::size_t tfhd = moof.open_full("tfhd", 0, kTfhdBaseIsMoof);
    moof.u32(run.track_id);
    moof.close(tfhd);
    const std::size_t tfdt = moof.open_full("tfdt", 1, 0);
    moof.u64(run.decode_time);
    moof.close(tfdt);
    const std::size_t trun = moof.open_full("trun", 1, kTrunAllFields);
    moof.u32(run.samples.size());
    data_offsets.emplace_back(moof.out.size(), data_bytes);
    moof.u32(0);
    for (const auto& sample : run.samples) {
      moof.u32(sample.duration);
      moof.u32(sample.size);
      moof.u32(sample.sync ? kSyncSampleFlags : kOtherSampleFlags);
      moof.u32(static_cast<std::uint32_t>(sample.composition_offset));
      data_bytes += sample.size;
    }
    moof.close(trun);
    moof.close(traf);
  }
  moof.close(moof_at);
  Boxes mdat;
  media_data_header(mdat, data_bytes);
  for (const auto& [at, before] : data_offsets) {
    // Offsets count from the first byte of the moof. With a moof of 200 bytes, a short mdat header
    // and 5000 bytes in the first run, the two runs get 208 and 5208. The mdat header has to exist
    // by now because its length depends on the total.
    moof.patch32(at, static_cast<std::uint32_t>(moof.out.size() + mdat.out.size() + before));
  }
  return moof.out + mdat.out;
}

}  // namespace standin
