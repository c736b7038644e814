// Sparse copies of a real fragmented MP4 for the benchmarks' recordings folders: the header
// boxes and every movie fragment of the source, each fragment's media data left as a hole of
// the given size, so that a folder of large recordings costs almost no disk.
import fs from "node:fs";

export function mp4Parts(file) {
  const bytes = fs.readFileSync(file);
  const parts = { head: [], fragments: [] };
  for (let offset = 0; offset + 8 <= bytes.length; ) {
    const size = bytes.readUInt32BE(offset);
    const type = bytes.toString("latin1", offset + 4, offset + 8);
    if (size < 8 || offset + size > bytes.length) break;
    const box = bytes.subarray(offset, offset + size);
    if (type === "ftyp" || type === "moov") parts.head.push(box);
    if (type === "moof") parts.fragments.push(box);
    offset += size;
  }
  return { head: Buffer.concat(parts.head), fragments: parts.fragments };
}

// Writes the copy; `fragmentSpan` is the size of each fragment's media data box (hole).
export function writeSparseSegment(file, { head, fragments }, fragmentSpan) {
  const fd = fs.openSync(file, "w");
  let offset = fs.writeSync(fd, head, 0, head.length, 0);
  const mdat = Buffer.alloc(8);
  mdat.writeUInt32BE(fragmentSpan, 0);
  mdat.write("mdat", 4, "latin1");
  for (const moof of fragments) {
    fs.writeSync(fd, Buffer.concat([moof, mdat]), 0, moof.length + 8, offset);
    offset += moof.length + fragmentSpan;
  }
  fs.ftruncateSync(fd, offset);
  fs.closeSync(fd);
  return offset;
}
