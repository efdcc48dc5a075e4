// Build steps of our own: the page under both of its names, and screen imports that
// carry a fresh query at run time.
import { parseAst } from 'rolldown/parseAst'
import type { Plugin } from 'vite'

/** Fills in the page title and writes the page a second time under its versioned name. */
export function pagesPlugin(options: { title: string; version: string }): Plugin {
  return {
    name: 'dovevid-pages',
    transformIndexHtml: {
      order: 'pre',
      handler: (html) => html.replaceAll('%PAGE_TITLE%', options.title),
    },
    generateBundle: {
      order: 'post',
      handler(_options, bundle) {
        const page = bundle['index.html']
        if (!page || page.type !== 'asset') this.error('index.html is missing from the build')
        this.emitFile({ type: 'asset', fileName: `app-${options.version}.html`, source: page.source })
      },
    },
  }
}

const MARKER = '__voduModuleQuery'
// `import(`./path${query}`)` in our sources: a module whose address gets a query at run time.
const QUERY_IMPORT = /import\(\s*`(\.{1,2}\/[^`$]+\.[jt]sx?)\$\{([A-Za-z_$][\w$]*)\}`\s*\)/g

interface Node {
  type: string
  start: number
  end: number
  [key: string]: unknown
}

function isNode(value: unknown): value is Node {
  return typeof value === 'object' && value !== null && typeof (value as Node).type === 'string'
}

function walk(node: unknown, visit: (node: Node) => void): void {
  if (Array.isArray(node)) {
    for (const item of node) walk(item, visit)
    return
  }
  if (!isNode(node)) return
  visit(node)
  for (const [key, value] of Object.entries(node)) {
    if (key !== 'type' && typeof value === 'object') walk(value, visit)
  }
}

/**
 * The bundler needs a fixed path to make a module its own chunk, and drops any query
 * it cannot see. So the path is imported plainly while bundling, and once the chunk
 * names are final the query expression is put back onto the import of the chunk.
 */
export function moduleQueryPlugin(): Plugin {
  return {
    name: 'dovevid-module-query',
    apply: 'build',
    enforce: 'pre',
    transform(code, id) {
      if (!/\/src\/.*\.tsx?$/.test(id) || !code.includes('import(`')) return null
      const next = code.replace(QUERY_IMPORT, (_all, path: string, query: string) => `${MARKER}(${query}, () => import(${JSON.stringify(path)}))`)
      return next === code ? null : { code: next, map: null }
    },
    generateBundle: {
      order: 'post',
      handler(_options, bundle) {
        for (const chunk of Object.values(bundle)) {
          if (chunk.type !== 'chunk' || !chunk.code.includes(MARKER)) continue
          const code = chunk.code
          const edits: { start: number; end: number; text: string }[] = []
          walk(parseAst(code), (node) => {
            const callee = node.callee as Node | undefined
            if (node.type !== 'CallExpression' || callee?.type !== 'Identifier' || callee.name !== MARKER) return
            const [query, loader] = node.arguments as Node[]
            let source: Node | undefined
            walk(loader, (inner) => {
              if (inner.type === 'ImportExpression' && !source) source = inner.source as Node
            })
            if (!query || !source) this.error(`${chunk.fileName}: unexpected form of a query import`)
            const loaderText =
              code.slice(loader.start, source.end) + ` + (${code.slice(query.start, query.end)})` + code.slice(source.end, loader.end)
            edits.push({ start: node.start, end: node.end, text: `(${loaderText})()` })
          })
          let next = code
          for (const edit of edits.sort((a, b) => b.start - a.start)) {
            next = next.slice(0, edit.start) + edit.text + next.slice(edit.end)
          }
          if (next.includes(MARKER)) this.error(`${chunk.fileName}: a query import was left unresolved`)
          chunk.code = next
        }
      },
    },
  }
}
