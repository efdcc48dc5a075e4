// What a profile's engine is called on the pages. The Edge role runs Microsoft Edge where it is installed and
// the system's own Chromium otherwise, so the pages name the role, never Edge alone; its version, where a reply
// gives one, says which program it is.
export type EngineWord = 'edge' | 'chromium'

export const EDGE_ROLE_NAME = '系统浏览器'
export const CHROMIUM_ENGINE_NAME = 'Dovevid Chromium'

export function engineName(engine: EngineWord, version?: string | null): string {
  const name = engine === 'edge' ? EDGE_ROLE_NAME : CHROMIUM_ENGINE_NAME
  return version ? `${name} ${version}` : name
}
