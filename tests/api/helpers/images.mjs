// Test pictures: PNGs written here pixel by pixel, every other format made
// from them with the vips command-line tools, and what those tools read back
// (size, bands, mean value).
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';

const CRC = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n += 1) {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xEDB88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(buf) {
  let c = 0xFFFFFFFF;
  for (const b of buf) c = CRC[(c ^ b) & 0xFF] ^ (c >>> 8);
  return (c ^ 0xFFFFFFFF) >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

const COLOR_TYPE = { 1: 0, 2: 4, 3: 2, 4: 6 };

// An 8-bit PNG of `channels` (1 grey, 2 grey+alpha, 3 RGB, 4 RGBA);
// pixel(x, y) answers the channel values.
export function png(width, height, channels, pixel) {
  const stride = width * channels + 1;
  const raw = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y += 1) {
    for (let x = 0; x < width; x += 1) {
      const v = pixel(x, y);
      for (let c = 0; c < channels; c += 1) raw[y * stride + 1 + x * channels + c] = v[c];
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = COLOR_TYPE[channels];
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A]),
    chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0)),
  ]);
}

// Adam7's passes: first column and row, column and row steps.
const ADAM7 = [[0, 0, 8, 8], [4, 0, 8, 8], [0, 4, 4, 8], [2, 0, 4, 4], [0, 2, 2, 4], [1, 0, 2, 2], [0, 1, 1, 2]];

// A black PNG of any size, small on disk: its rows of zeros compress about
// a thousandfold, however many pixels the header names. 1-bit grey unless
// told: `depth` bits a sample, `channels` as for png(), `interlace` Adam7.
export function blankPng(width, height, { depth = 1, channels = 1, interlace = false } = {}) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = depth;
  ihdr[9] = COLOR_TYPE[channels];
  ihdr[12] = interlace ? 1 : 0;
  const rowBytes = (w) => Math.ceil((w * depth * channels) / 8) + 1;
  let size = rowBytes(width) * height;
  if (interlace) {
    size = 0;
    for (const [x0, y0, dx, dy] of ADAM7) {
      const w = Math.max(0, Math.ceil((width - x0) / dx));
      const h = Math.max(0, Math.ceil((height - y0) / dy));
      if (w > 0 && h > 0) size += rowBytes(w) * h;
    }
  }
  const raw = Buffer.alloc(size);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A]),
    chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw, { level: 9 })), chunk('IEND', Buffer.alloc(0)),
  ]);
}

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'karuv-images-'));
process.on('exit', () => fs.rmSync(scratch, { recursive: true, force: true }));

export const vips = (...args) => execFileSync('vips', args, { encoding: 'utf8' }).trim();

// The picture in another format: "jpg", "gif", "tif", "webp", ... (by the
// suffix vips saves by); options as vips writes them ("[Q=90]").
export function convert(pngBytes, ext, options = '') {
  const id = crypto.randomBytes(6).toString('hex');
  const from = path.join(scratch, `${id}.png`);
  const to = path.join(scratch, `${id}.${ext}`);
  fs.writeFileSync(from, pngBytes);
  vips('copy', from, `${to}${options}`);
  return fs.readFileSync(to);
}

// A blank picture of any size in that format, made by vips itself, with
// its saver's options as vips writes them ("[interlace]").
export function blank(width, height, ext, bands = 3, options = '') {
  const to = path.join(scratch, `${crypto.randomBytes(6).toString('hex')}.${ext}`);
  vips('black', `${to}${options}`, String(width), String(height), '--bands', String(bands));
  return fs.readFileSync(to);
}

function onDisk(bytes) {
  const p = path.join(scratch, crypto.randomBytes(6).toString('hex'));
  fs.writeFileSync(p, bytes);
  return p;
}

// { width, height, bands, format } as vipsheader reads them.
export function header(bytes) {
  const p = onDisk(bytes);
  const field = (f) => execFileSync('vipsheader', ['-f', f, p], { encoding: 'utf8' }).trim();
  return { width: Number(field('width')), height: Number(field('height')), bands: Number(field('bands')), loader: field('vips-loader') };
}

// Mean of all bands and pixels.
export const mean = (bytes) => Number(vips('avg', onDisk(bytes)));

// A JPEG with an EXIF orientation tag (6: the camera was turned right).
export function withOrientation(jpeg, orientation) {
  const tiff = Buffer.from([
    0x4D, 0x4D, 0x00, 0x2A, 0x00, 0x00, 0x00, 0x08, // big-endian TIFF, IFD at 8
    0x00, 0x01, // one entry
    0x01, 0x12, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, orientation, 0x00, 0x00, // Orientation SHORT
    0x00, 0x00, 0x00, 0x00, // no next IFD
  ]);
  const payload = Buffer.concat([Buffer.from('Exif\0\0', 'binary'), tiff]);
  const len = Buffer.alloc(2);
  len.writeUInt16BE(payload.length + 2);
  return Buffer.concat([jpeg.subarray(0, 2), Buffer.from([0xFF, 0xE1]), len, payload, jpeg.subarray(2)]);
}

export const sha1 = (bytes) => crypto.createHash('sha1').update(bytes).digest('hex');
