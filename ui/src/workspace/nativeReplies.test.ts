// The page's checks against replies the program itself gave (fixtures/capture.sh writes them
// with dovevid-devcmd): what the native side sends must pass what the page demands.
import { describe, expect, it } from 'vitest'
import { checkProfileSnapshot } from './profiles'
import { checkProfileWriteReceipt, checkRuntimeReceipt, type ProfileWriteRequest } from './receipts'
import { checkBulkPreview } from './bulkProfileRuntimeApi'
import { checkExpiredTrashPreview, checkTrashList, validProfileTrashMutationResult } from './profileTrashMutationApi'
import created from './fixtures/native-create-receipt.json'
import favorite from './fixtures/native-favorite-receipt.json'
import duplicated from './fixtures/native-duplicate-receipt.json'
import paused from './fixtures/native-pause-receipt.json'
import launched from './fixtures/native-launch-receipt.json'
import stopped from './fixtures/native-stop-receipt.json'
import listed from './fixtures/native-list-profiles.json'
import trashed from './fixtures/native-trash-receipt.json'
import restored from './fixtures/native-restore-receipt.json'
import deleted from './fixtures/native-permanent-delete-receipt.json'
import trashList from './fixtures/native-list-deleted.json'
import expired from './fixtures/native-preview-expired-trash.json'
import bulkLaunch from './fixtures/native-bulk-launch-preview.json'
import bulkStop from './fixtures/native-bulk-stop-preview.json'

const at = (reply: { generatedAt: string }) => Date.parse(reply.generatedAt)

describe('native replies pass the page checks', () => {
  it('passes the list snapshot, with a running (recovered) row and a paused one', () => {
    const snapshot = checkProfileSnapshot(listed)
    expect(snapshot.profiles.map((row) => [row.running, row.launchPaused])).toEqual([
      [true, false],
      [false, true],
    ])
  })

  const writes: [string, { generatedAt: string }, ProfileWriteRequest][] = [
    ['create', created, { action: 'create', requestedProfileId: null }],
    ['favorite', favorite, { action: 'favorite', requestedProfileId: favorite.requestedProfileId, flag: true }],
    ['duplicate', duplicated, { action: 'duplicate', requestedProfileId: duplicated.requestedProfileId }],
    ['launch-pause', paused, { action: 'launch-pause', requestedProfileId: paused.requestedProfileId, flag: true }],
  ]
  it.each(writes)('passes the %s receipt', (_, reply, request) => {
    expect(checkProfileWriteReceipt(reply, request, at(reply)).id).toBeTruthy()
  })

  it('passes the launch and stop receipts', () => {
    expect(checkRuntimeReceipt(launched, 'launch', launched.profileId, at(launched)).runningProfileCount).toBe(1)
    expect(checkRuntimeReceipt(stopped, 'stop', stopped.profileId, at(stopped)).runningProfileCount).toBe(0)
  })

  it('passes the trash receipts, the trash list and the expired-trash preview', () => {
    expect(validProfileTrashMutationResult(trashed, 'trash', trashed.requestedProfileId, null, at(trashed))).toBe(true)
    expect(validProfileTrashMutationResult(restored, 'restore', null, restored.requestedTrashId, at(restored))).toBe(true)
    expect(validProfileTrashMutationResult(deleted, 'permanent-delete', null, deleted.requestedTrashId, at(deleted))).toBe(true)
    expect(checkTrashList(trashList).total).toBe(1)
    expect(checkExpiredTrashPreview(expired, at(expired)).count).toBe(0)
  })

  it('passes the bulk launch and stop previews, whose times carry an offset rather than "Z"', () => {
    const launch = checkBulkPreview(bulkLaunch, 'launch', bulkLaunch.requestId, bulkLaunch.requestedIds, at(bulkLaunch))
    expect([launch.ok, launch.targetIds]).toEqual([1, bulkLaunch.launchableIds])
    const stop = checkBulkPreview(bulkStop, 'stop', bulkStop.requestId, bulkStop.requestedIds, at(bulkStop))
    expect([stop.already, stop.rows.map((row) => row.reason)]).toEqual([1, ['已停止']])
  })
})
