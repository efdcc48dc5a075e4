// Draws the product mark (256 x 256 RGBA PNG): a violet rounded square with a white "D".
// Run once when the artwork changes; the PNG is committed.
import { writeFileSync } from 'node:fs'
import { deflateSync } from 'node:zlib'

const SIZE = 256
const SAMPLES = 4

function inRoundedSquare(x, y) {
  const r = 56
  const cx = Math.min(Math.max(x, r), SIZE - r)
  const cy = Math.min(Math.max(y, r), SIZE - r)
  return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
}

// The letter: a vertical stem, two short bars and a half ring.
function inLetter(x, y) {
  const stem = x >= 70 && x <= 100 && y >= 62 && y <= 194
  const dx = x - 112
  const dy = y - 128
  const d = Math.hypot(dx, dy)
  const ring = x >= 100 && d <= 70 && d >= 40
  const top = x >= 70 && x <= 112 && ((y >= 58 && y <= 88) || (y >= 168 && y <= 198))
  return stem || ring || top
}

const raw = Buffer.alloc((SIZE * 4 + 1) * SIZE)
for (let y = 0; y < SIZE; y++) {
  raw[y * (SIZE * 4 + 1)] = 0
  for (let x = 0; x < SIZE; x++) {
    let bg = 0
    let fg = 0
    for (let sy = 0; sy < SAMPLES; sy++) {
      for (let sx = 0; sx < SAMPLES; sx++) {
        const px = x + (sx + 0.5) / SAMPLES
        const py = y + (sy + 0.5) / SAMPLES
        if (inRoundedSquare(px, py)) {
          bg++
          if (inLetter(px, py)) fg++
        }
      }
    }
    const n = SAMPLES * SAMPLES
    const t = (x + y) / (2 * SIZE)
    const base = [0x63 + (0x8b - 0x63) * t, 0x5b + (0x85 - 0x5b) * t, 0xff]
    const mix = fg / Math.max(bg, 1)
    const o = y * (SIZE * 4 + 1) + 1 + x * 4
    raw[o] = Math.round(base[0] + (255 - base[0]) * mix)
    raw[o + 1] = Math.round(base[1] + (255 - base[1]) * mix)
    raw[o + 2] = Math.round(base[2] + (255 - base[2]) * mix)
    raw[o + 3] = Math.round((255 * bg) / n)
  }
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
  return c >>> 0
})
function crc32(buf) {
  let c = 0xffffffff
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8)
  return (c ^ 0xffffffff) >>> 0
}
function chunk(type, data) {
  const head = Buffer.alloc(8)
  head.writeUInt32BE(data.length, 0)
  head.write(type, 4, 'ascii')
  const crc = Buffer.alloc(4)
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0)
  return Buffer.concat([head, data, crc])
}
const ihdr = Buffer.alloc(13)
ihdr.writeUInt32BE(SIZE, 0)
ihdr.writeUInt32BE(SIZE, 4)
ihdr[8] = 8
ihdr[9] = 6
const png = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk('IHDR', ihdr),
  chunk('IDAT', deflateSync(raw, { level: 9 })),
  chunk('IEND', Buffer.alloc(0)),
])
writeFileSync(new URL('../src/assets/vodu-mark.png', import.meta.url), png)
