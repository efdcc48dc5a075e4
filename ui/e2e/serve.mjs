// Serves the built pages on loopback the way the desktop shell does: files by exact
// path, the content security policy on every page with the script hashes and a fresh
// style nonce, and nothing from outside dist.
import { createHash, randomBytes } from 'node:crypto'
import { readdirSync, readFileSync } from 'node:fs'
import { createServer } from 'node:http'
import { join, relative, sep } from 'node:path'

export const NONCE_PLACEHOLDER = '__DOVEVID_STYLE_NONCE__'

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
}

function listFiles(root, folder = root) {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const path = join(folder, entry.name)
    return entry.isDirectory() ? listFiles(root, path) : ['/' + relative(root, path).split(sep).join('/')]
  })
}

export function loadAssets(root) {
  const assets = new Map()
  for (const path of listFiles(root)) assets.set(path, readFileSync(join(root, path)))
  if (!assets.has('/index.html')) throw new Error(`no built page in ${root}: run npm run build first`)
  return assets
}

export function contentSecurityPolicy(assets, nonce) {
  const hashes = [...assets.keys()]
    .filter((path) => path.endsWith('.js'))
    .sort((a, b) => a.toLowerCase().localeCompare(b.toLowerCase()))
    .map((path) => `'sha256-${createHash('sha256').update(assets.get(path)).digest('base64')}'`)
  return [
    "default-src 'self'",
    "img-src 'self' data:",
    `style-src 'self' 'unsafe-inline' 'nonce-${nonce}'`,
    `script-src 'self' ${hashes.join(' ')}`,
    "font-src 'self'",
    'connect-src ipc: http://ipc.localhost',
    "object-src 'none'",
    "base-uri 'none'",
    "frame-ancestors 'none'",
  ].join('; ')
}

/** Starts the server on a system-chosen loopback port; resolves with its origin and a close function. */
export function serveDist(root) {
  const assets = loadAssets(root)
  const server = createServer((request, response) => {
    const path = new URL(request.url ?? '/', 'http://127.0.0.1').pathname
    const body = assets.get(path === '/' ? '/index.html' : path)
    if (!body || request.method !== 'GET') {
      response.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found')
      return
    }
    const type = TYPES[path.slice(path.lastIndexOf('.'))] ?? 'application/octet-stream'
    const headers = { 'Content-Type': type, 'Cache-Control': 'no-store' }
    if (type.startsWith('text/html')) {
      const nonce = randomBytes(16).toString('base64')
      headers['Content-Security-Policy'] = contentSecurityPolicy(assets, nonce)
      response.writeHead(200, headers).end(body.toString('utf8').replaceAll(NONCE_PLACEHOLDER, nonce))
      return
    }
    response.writeHead(200, headers).end(body)
  })
  return new Promise((resolve, reject) => {
    server.once('error', reject)
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address()
      resolve({ origin: `http://127.0.0.1:${port}`, assets, close: () => new Promise((done) => server.close(done)) })
    })
  })
}
