// Reads {"targets":[[method,target]...],"hosts":[[method,target,host]...]} on stdin and prints the answers of
// the WHATWG URL parser (Node's URL) to the two proxy request checks.
const input = JSON.parse(require('fs').readFileSync(0, 'utf8'));
const ascii = (s) => /^[\x00-\x7f]*$/.test(s);
const parse = (s) => { try { return new URL(s); } catch { return null; } };
const effectivePort = (u) => u.port !== '' ? Number(u.port) : (u.protocol === 'https:' ? 443 : 80);
function target(method, t) {
  if (!ascii(t)) return false;
  if (method !== 'CONNECT') {
    const u = parse(t);
    return !!u && (u.protocol === 'http:' || u.protocol === 'https:') && u.hostname !== '' &&
      u.username === '' && u.password === '' && !t.includes('#');
  }
  if (/[#/?@]/.test(t)) return false;
  const colon = t.lastIndexOf(':');
  if (colon <= 0) return false;
  const portText = t.slice(colon + 1);
  if (!/^[0-9]{1,5}$/.test(portText)) return false;
  const port = Number(portText);
  if (port < 1 || port > 65535) return false;
  const u = parse('http://' + t + '/');
  return !!u && u.hostname !== '' && u.username === '' && u.password === '' && effectivePort(u) === port &&
    u.pathname === '/' && u.search === '' && u.hash === '';
}
function host(method, t, h) {
  h = h.trim();
  if (h === '' || !ascii(h) || /[#/?@]/.test(h)) return false;
  const tu = parse(method === 'CONNECT' ? 'http://' + t + '/' : t);
  if (!tu) return false;
  const scheme = tu.protocol === 'https:' ? 'https' : 'http';
  const hu = parse(scheme + '://' + h + '/');
  if (!hu) return false;
  return tu.hostname !== '' && hu.hostname !== '' && tu.hostname.toLowerCase() === hu.hostname.toLowerCase() &&
    effectivePort(tu) === effectivePort(hu) && hu.username === '' && hu.password === '' && hu.pathname === '/' &&
    hu.search === '' && hu.hash === '';
}
console.log(JSON.stringify({
  targets: input.targets.map(([m, t]) => target(m, t)),
  hosts: input.hosts.map(([m, t, h]) => host(m, t, h)),
}));
