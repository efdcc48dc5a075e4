// Runs inside a throwaway keyring session (src/platform/linux/with_keyring.sh): answers
// POST {cmd, args} on a loopback port by running dovevid-devcmd, one call at a time, and
// prints the port on its first line. Each call is a separate run of the real start-up over
// the same throwaway data root, so what the back end stores survives from call to call.
import { spawn } from 'node:child_process'
import { createServer } from 'node:http'

const devcmd = process.argv[2]
let queue = Promise.resolve()

function run(cmd, args) {
  return new Promise((resolve) => {
    const child = spawn(devcmd, [cmd, JSON.stringify(args ?? {})], {
      env: { ...process.env, DISPLAY: '' },
      stdio: ['ignore', 'pipe', 'ignore'],
    })
    let out = ''
    child.stdout.on('data', (chunk) => (out += chunk))
    child.on('close', (code) => {
      let payload
      try {
        payload = JSON.parse(out)
      } catch {
        payload = '本地命令返回格式无效'
      }
      resolve(code === 0 ? { ok: true, value: payload } : { ok: false, error: typeof payload === 'string' ? payload : JSON.stringify(payload) })
    })
  })
}

const server = createServer((request, response) => {
  let body = ''
  request.on('data', (chunk) => (body += chunk))
  request.on('end', () => {
    const { cmd, args } = JSON.parse(body)
    const reply = (queue = queue.then(() => run(cmd, args)))
    reply.then((value) => {
      response.setHeader('content-type', 'application/json')
      response.end(JSON.stringify(value))
    })
  })
})
server.listen(0, '127.0.0.1', () => console.log(server.address().port))
process.stdin.on('end', () => server.close(() => process.exit(0)))
process.stdin.resume()
