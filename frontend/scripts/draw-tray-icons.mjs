// Draws the six tray icons (normal, proxy, TUN; light and dark theme) and the
// notification image as small PNG files, the icons also as ICO files holding
// that PNG. Plain Node, no image tools: the results are committed.
//   node scripts/draw-tray-icons.mjs
import { writeFileSync } from 'node:fs'
import { deflateSync } from 'node:zlib'

const SIZE = 32
const out = new URL('../public/imgs/', import.meta.url)

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
  return c >>> 0
})
const crc = (buf) => {
  let c = 0xffffffff
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8)
  return (c ^ 0xffffffff) >>> 0
}
function chunk(type, data) {
  const len = Buffer.alloc(4)
  len.writeUInt32BE(data.length)
  const body = Buffer.concat([Buffer.from(type), data])
  const sum = Buffer.alloc(4)
  sum.writeUInt32BE(crc(body))
  return Buffer.concat([len, body, sum])
}
function png(pixels) {
  const ihdr = Buffer.alloc(13)
  ihdr.writeUInt32BE(SIZE, 0)
  ihdr.writeUInt32BE(SIZE, 4)
  ihdr.set([8, 6, 0, 0, 0], 8) // 8-bit RGBA
  const raw = Buffer.alloc((SIZE * 4 + 1) * SIZE)
  for (let y = 0; y < SIZE; y++) {
    raw[y * (SIZE * 4 + 1)] = 0
    pixels.copy(raw, y * (SIZE * 4 + 1) + 1, y * SIZE * 4, (y + 1) * SIZE * 4)
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ])
}
function ico(pngData) {
  const head = Buffer.alloc(22)
  head.writeUInt16LE(0, 0)
  head.writeUInt16LE(1, 2) // icon
  head.writeUInt16LE(1, 4) // one image
  head.set([SIZE, SIZE, 0, 0], 6)
  head.writeUInt16LE(1, 10) // planes
  head.writeUInt16LE(32, 12) // bits
  head.writeUInt32LE(pngData.length, 14)
  head.writeUInt32LE(22, 18)
  return Buffer.concat([head, pngData])
}

// A ring (the outline colour of the theme) around a disc (the state colour),
// with a small "key" notch; anti-aliased by coverage at 4x4 samples.
function draw(fill, ring, mark) {
  const px = Buffer.alloc(SIZE * SIZE * 4)
  const c = SIZE / 2
  for (let y = 0; y < SIZE; y++) {
    for (let x = 0; x < SIZE; x++) {
      let acc = [0, 0, 0, 0]
      for (let sy = 0; sy < 4; sy++) {
        for (let sx = 0; sx < 4; sx++) {
          const dx = x + (sx + 0.5) / 4 - c
          const dy = y + (sy + 0.5) / 4 - c
          const r = Math.hypot(dx, dy)
          let col = null
          if (r <= 15) col = ring
          if (r <= 12.5) col = fill
          // the mark: a vertical bar and a dot, like a keyhole
          if (mark && ((Math.abs(dx) <= 1.6 && dy > -1 && dy < 7) || Math.hypot(dx, dy + 3) <= 4)) col = mark
          if (col) acc = acc.map((v, i) => v + col[i])
        }
      }
      px.set(acc.map((v) => Math.round(v / 16)), (y * SIZE + x) * 4)
    }
  }
  return px
}

const RING = { light: [40, 44, 52, 255], dark: [235, 238, 242, 255] }
const STATE = {
  normal: [140, 146, 156, 255],
  proxy: [0, 89, 214, 255],
  tun: [22, 160, 90, 255],
}
const MARK = { light: [255, 255, 255, 255], dark: [255, 255, 255, 255] }

for (const theme of ['light', 'dark']) {
  for (const [state, fill] of Object.entries(STATE)) {
    const image = png(draw(fill, RING[theme], MARK[theme]))
    writeFileSync(new URL(`tray_${state}_${theme}.ico`, out), ico(image))
    if (state === 'normal') writeFileSync(new URL(`tray_normal_${theme}.png`, out), image)
  }
}
