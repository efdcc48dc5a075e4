// The page check of a 5000-row `list_profiles` snapshot against `JSON.parse` of the same
// text, in one run (`npx vitest bench bench/profileSnapshot.bench.ts`).
import { bench, describe } from 'vitest'
import { checkProfileSnapshot } from '../src/workspace/profiles'
import { snapshotText } from './rows'

const text = snapshotText
const parsed = JSON.parse(text)

describe('5000-row profile snapshot', () => {
  bench('JSON.parse', () => {
    JSON.parse(text)
  })
  bench('page check', () => {
    checkProfileSnapshot(parsed)
  })
})
