// Size of what the shell embeds and how soon the page shows its frame in Chromium.
// Sizes: the main bundle and the whole asset set, raw and brotli-compressed one file at
// a time at the highest quality (as the executable stores them). Time: from navigation
// to the page's "shell-frame" report (sent two animation frames after the frame first
// painted), with a stand-in for the desktop bridge that is ready at once.
import { brotliCompressSync, constants } from 'node:zlib'
import { fileURLToPath } from 'node:url'
import { launchChromium } from '../e2e/chromium.mjs'
import { loadAssets, serveDist } from '../e2e/serve.mjs'

const RUNS = Number(process.env.BENCH_RUNS ?? 15)
const DIST = fileURLToPath(new URL('../dist', import.meta.url))

const brotli = (bytes) =>
  brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length } })
    .length
const kib = (bytes) => `${(bytes / 1024).toFixed(1)} KiB`

function sizes() {
  const assets = loadAssets(DIST)
  const main = [...assets.keys()].find((path) => /^\/assets\/index-[\w-]{8}\.js$/.test(path))
  let raw = 0
  let compressed = 0
  for (const bytes of assets.values()) {
    raw += bytes.length
    compressed += brotli(bytes)
  }
  const mainBytes = assets.get(main)
  console.log(`main bundle ${main}: ${mainBytes.length} B raw (${kib(mainBytes.length)}), ${brotli(mainBytes)} B brotli`)
  console.log(`asset set, ${assets.size} files: ${raw} B raw (${kib(raw)}), ${compressed} B brotli (${kib(compressed)})`)
}

function readyShell() {
  window.__shellFrameAt = null
  window.webkit = {
    messageHandlers: {
      dovevid: {
        postMessage: async ({ cmd, args }) => {
          if (cmd === 'app_startup_rendered' && args.stage === 'shell-frame') window.__shellFrameAt = performance.now()
          if (cmd === 'app_startup_status') return { ok: true, value: { elapsedMs: 0, failed: false, ready: true } }
          return { ok: true, value: null }
        },
      },
    },
  }
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b)
  return sorted[Math.floor(sorted.length / 2)]
}

async function timing() {
  const server = await serveDist(DIST)
  const browser = await launchChromium()
  const frame = []
  const paint = []
  try {
    for (let run = 0; run < RUNS + 1; run++) {
      const context = await browser.newContext({ viewport: { width: 1280, height: 780 } })
      const page = await context.newPage()
      await page.addInitScript(readyShell)
      await page.goto(`${server.origin}/app-11.0.28.html`)
      await page.waitForFunction(() => window.__shellFrameAt !== null)
      const result = await page.evaluate(() => ({
        frame: window.__shellFrameAt,
        paint: performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? NaN,
      }))
      await context.close()
      // The first run warms Chromium's own caches; it is not counted.
      if (run === 0) continue
      frame.push(result.frame)
      paint.push(result.paint)
    }
  } finally {
    await browser.close()
    await server.close()
  }
  const line = (values) =>
    `median ${median(values).toFixed(1)} ms (min ${Math.min(...values).toFixed(1)}, max ${Math.max(...values).toFixed(1)})`
  console.log(`navigation to first paint (splash), ${RUNS} runs: ${line(paint)}`)
  console.log(`navigation to first rendered frame (shell-frame report), ${RUNS} runs: ${line(frame)}`)
}

sizes()
await timing()
