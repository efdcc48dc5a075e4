// End-to-end checks of the workspace screens: the preview mode's simulated actions, and a
// small fake of the desktop bridge whose list, readiness and launch can be steered.
import assert from 'node:assert/strict'

// Runs inside the page before its scripts: a desktop bridge answering the workspace sources.
function installWorkspaceShell(config) {
  const calls = []
  const state = { readiness: config.readiness ?? 'ready', refuseList: false, launchError: config.launchError ?? null }
  window.__workspaceShell = { calls, state }
  const ok = (value) => ({ ok: true, value })
  const now = () => new Date().toISOString()
  const row = {
    id: 'p1', name: '桌面环境', group: '默认分组', tags: [], color: '#216e5c', favorite: false, launchPaused: false,
    browserEngine: 'edge', proxyId: null, proxyMode: 'none', requireProxy: false, proxyHost: '', proxyPort: null,
    proxyUsername: '', hasProxyPassword: false, locale: 'zh-CN', startUrl: 'https://example.com/', notes: '',
    importSourceSha256: null, createdAt: '2026-01-01T00:00:00Z', updatedAt: '2026-01-01T00:00:00Z', lastOpenedAt: null,
    running: false, launchReady: true, launchBlocker: null, runtimeRecoveryState: 'stopped', proxyRuntimeState: 'inactive',
  }
  // A browser an earlier run left behind an authenticated proxy.
  if (config.recovered) {
    Object.assign(row, {
      running: true, launchReady: false, launchBlocker: '认证代理已随上次应用退出而失效，需停止后重新启动代理',
      runtimeRecoveryState: 'recovered-proxy-restart-required', proxyRuntimeState: 'not-managed',
    })
  }
  const readiness = (requestId) => {
    const writer = state.readiness === 'writer-active'
    return {
      formatVersion: 1, appVersion: '11.0.28', generatedAt: now(), requestId,
      status: writer ? 'writer-active' : 'ready', historyStatus: writer ? 'not-observed' : 'healthy',
      actionReady: !writer, writerStatus: writer ? 'active' : 'available',
      redundancyStatus: writer ? 'unverifiable' : 'verified', commitStatus: writer ? 'unverifiable' : 'absent',
      maintenanceStatus: 'none', observationStable: !writer, fileIdentityVerified: !writer,
      remediation: writer ? 'wait-and-refresh' : 'none', readOnly: true, privateInputsOmitted: true,
    }
  }
  const answer = ({ cmd, args }) => {
    switch (cmd) {
      case 'app_startup_status':
        return ok({ elapsedMs: 10, failed: false, ready: true })
      case 'app_startup_rendered':
        return ok(null)
      case 'list_profiles':
        if (state.refuseList) return ok({ formatVersion: 3, generatedAt: now(), total: 1, profiles: [{ ...row, extra: 1 }] })
        return ok({ formatVersion: 3, generatedAt: now(), total: 1, profiles: [row] })
      case 'list_proxies':
        return ok({ formatVersion: 1, generatedAt: now(), total: 0, proxies: [] })
      case 'get_access_control_status':
        return ok({})
      case 'get_chromium_kernel_status':
        return ok({ available: true })
      case 'get_profile_operation_action_readiness':
        return ok(readiness(args.requestId))
      case 'preview_bulk_launch_profiles': {
        const generated = Date.now()
        return ok({
          formatVersion: 3, appVersion: '11.0.28', generatedAt: new Date(generated).toISOString(),
          expiresAt: new Date(generated + 300000).toISOString(), requestId: args.requestId, requestedIds: args.ids,
          previewToken: 'C'.repeat(64), total: 1, launchable: 1, blocked: 0, alreadyRunning: 0, capacityAvailable: 10,
          automaticBackups: 0, launchableIds: ['p1'],
          rows: [{ id: 'p1', name: '桌面环境', launchable: true, reason: null, automaticBackup: false }],
          runningProfileCount: 0, maxRunningProfiles: 10, proxyExitIsolationVerified: true, runtimeStateVerified: true,
        })
      }
      case 'preview_recovered_proxy_restart': {
        const generated = Date.now()
        return ok({
          formatVersion: 1, appVersion: '11.0.28', generatedAt: new Date(generated).toISOString(),
          expiresAt: new Date(generated + 120000).toISOString(), recoveryState: 'recovered-proxy-restart-required',
          processTreeCount: 7, previewToken: 'D'.repeat(64), processIdentityBound: true, wholeTreeVerified: true,
          leaseVerified: true, authenticatedGatewayAbsent: true, explicitConfirmationRequired: true,
          privateInputsOmitted: true, action: 'restart-recovered-proxy', proxyRouteBound: true, fallbackToDirectForbidden: true,
        })
      }
      case 'bulk_launch_profiles':
        return { ok: false, error: '批量启动授权已经提交或消费，请重新预览并确认' }
      case 'launch_profile':
        return state.launchError ? { ok: false, error: state.launchError } : { ok: false, error: '未预期的启动' }
      default:
        return { ok: false, error: `未预期的命令 ${cmd}` }
    }
  }
  window.webkit = {
    messageHandlers: {
      dovevid: {
        postMessage: async (message) => {
          calls.push({ cmd: message.cmd, args: message.args, at: performance.now() })
          return answer(message)
        },
      },
    },
  }
}

const count = (page, cmd) => page.evaluate((name) => window.__workspaceShell.calls.filter((c) => c.cmd === name).length, cmd)

export function workspaceTests({ RESULTS, PAGE, openPage }) {
  const tests = []
  const test = (name, run) => tests.push({ name, run })

  test('preview mode: launch shows "运行中", stop returns to "已停止"', async ({ context, origin }) => {
    const { page, problems } = await openPage(context, origin)
    await page.goto(origin + PAGE)
    assert.equal(await page.getByText('本机工作区').count(), 1)
    assert.equal(await page.getByText('当前环境仅保存在本机').count(), 1)
    const launch = page.getByRole('button', { name: '启动 示例环境' })
    await launch.waitFor()
    await page.waitForFunction(() => !document.querySelector('[aria-label="启动 示例环境"]')?.disabled)
    await launch.click()
    await page.locator('.vodu-status-pill', { hasText: '运行中' }).waitFor()
    await page.getByText('1 个环境运行中').waitFor()
    await page.screenshot({ path: `${RESULTS}/preview-running.png` })
    await page.waitForFunction(() => !document.querySelector('[aria-label="停止 示例环境"]')?.disabled)
    await page.getByRole('button', { name: '停止 示例环境' }).click()
    await page.locator('.vodu-status-pill', { hasText: '已停止' }).waitFor()
    assert.deepEqual(problems, [])
  })

  test('preview mode: create in the editor, launch, arrange refused with the desktop text, stop, recycle bin', async ({ context, origin }) => {
    const { page, problems } = await openPage(context, origin)
    await page.setViewportSize({ width: 1280, height: 900 })
    await page.goto(origin + PAGE)
    await page.getByRole('button', { name: '启动 示例环境' }).waitFor()
    await page.waitForFunction(() => ![...document.querySelectorAll('button')].find((b) => b.textContent === '新建环境')?.disabled)
    await page.getByRole('button', { name: '新建环境' }).click()
    const editor = page.getByRole('dialog', { name: '新建隔离环境' })
    await editor.waitFor()
    await editor.getByRole('button', { name: '创建环境' }).click()
    await editor.getByRole('alert').filter({ hasText: '请填写环境名称' }).waitFor()
    await editor.getByPlaceholder('例如：美国内容运营').fill('预览运营')
    await editor.getByLabel('禁止直连（推荐）').uncheck()
    await page.screenshot({ path: `${RESULTS}/preview-editor.png` })
    await editor.getByRole('button', { name: '创建环境' }).click()
    await editor.waitFor({ state: 'detached' })
    const launch = page.getByRole('button', { name: '启动 预览运营' })
    await launch.waitFor()
    await page.waitForFunction(() => !document.querySelector('[aria-label="启动 预览运营"]')?.disabled)
    await launch.click()
    await page.locator('.vodu-profile-row', { hasText: '预览运营' }).locator('.vodu-status-pill', { hasText: '运行中' }).waitFor()
    await page.waitForFunction(() => ![...document.querySelectorAll('button')].find((b) => b.textContent === '排列窗口')?.disabled)
    await page.getByRole('button', { name: '排列窗口' }).first().click()
    await page.getByRole('alert').filter({ hasText: '桌面应用中才可识别真实 Edge 窗口' }).waitFor()
    const layout = page.getByRole('dialog', { name: '受控窗口编排' })
    await layout.getByText('窗口编排状态不可用；没有使用零值推断窗口归属。').waitFor()
    await page.screenshot({ path: `${RESULTS}/preview-layout-refused.png` })
    await layout.getByRole('button', { name: '关闭', exact: true }).first().click()
    await page.waitForFunction(() => !document.querySelector('[aria-label="停止 预览运营"]')?.disabled)
    await page.getByRole('button', { name: '停止 预览运营' }).click()
    await page.locator('.vodu-profile-row', { hasText: '预览运营' }).locator('.vodu-status-pill', { hasText: '已停止' }).waitFor()

    await page.getByRole('button', { name: '预览运营 更多操作' }).click()
    await page.getByRole('menuitem', { name: '移入回收站' }).click()
    await page.getByRole('button', { name: '确认移入回收站' }).click()
    await page.locator('.vodu-profile-row', { hasText: '预览运营' }).waitFor({ state: 'detached' })
    await page.getByRole('navigation', { name: '环境管理标签页' }).getByRole('button', { name: '环境回收站' }).click()
    await page.getByRole('heading', { name: '环境回收站' }).waitFor()
    await page.getByText('1 个可恢复环境').waitFor()
    await page.locator('tr', { hasText: '预览运营' }).waitFor()
    await page.screenshot({ path: `${RESULTS}/preview-trash.png` })
    assert.deepEqual(problems, [])
  })

  test('preview mode: bulk launch and stop through their review dialogs', async ({ context, origin }) => {
    const { page, problems } = await openPage(context, origin)
    await page.setViewportSize({ width: 1280, height: 900 })
    await page.goto(origin + PAGE)
    await page.getByRole('button', { name: '启动 示例环境' }).waitFor()
    await page.waitForFunction(() => !document.querySelector('[aria-label="启动 示例环境"]')?.disabled)
    await page.getByLabel('选择 示例环境').check()
    await page.getByRole('button', { name: '批量启动' }).click()
    const launch = page.getByRole('dialog', { name: '批量启动前检查' })
    await launch.getByText('1 可启动').waitFor()
    await page.screenshot({ path: `${RESULTS}/preview-bulk-launch.png` })
    await launch.getByRole('button', { name: '启动 1 个环境' }).click()
    await launch.waitFor({ state: 'detached' })
    await page.locator('.vodu-status-pill', { hasText: '运行中' }).waitFor()
    await page.waitForFunction(() => ![...document.querySelectorAll('button')].find((b) => b.textContent === '批量停止')?.disabled)
    await page.getByRole('button', { name: '批量停止' }).click()
    const stop = page.getByRole('dialog', { name: '批量停止前检查' })
    await stop.getByText('1 可停止').waitFor()
    await stop.getByRole('button', { name: '停止 1 个环境' }).click()
    await stop.waitFor({ state: 'detached' })
    await page.locator('.vodu-status-pill', { hasText: '已停止' }).waitFor()
    assert.deepEqual(problems, [])
  })

  test('preview mode: bulk edit and import preview on the page and refuse the commit with the desktop texts', async ({ context, origin }) => {
    const { page, problems } = await openPage(context, origin)
    await page.setViewportSize({ width: 1280, height: 900 })
    await page.goto(origin + PAGE)
    await page.getByRole('button', { name: '启动 示例环境' }).waitFor()
    await page.waitForFunction(() => ![...document.querySelectorAll('button')].find((b) => b.textContent === '新建环境')?.disabled)
    await page.getByLabel('选择 示例环境').check()
    await page.getByRole('button', { name: '批量修改' }).click()
    const edit = page.getByRole('dialog', { name: '批量修改 1 个环境' })
    await edit.getByRole('checkbox', { name: '分组' }).check()
    await edit.getByRole('textbox', { name: '分组' }).fill('预览分组')
    await edit.getByRole('button', { name: '预览校验' }).click()
    await edit.getByText('字段：分组').waitFor()
    await edit.getByRole('cell', { name: '通过' }).waitFor()
    await page.screenshot({ path: `${RESULTS}/preview-bulk-edit.png` })
    await edit.getByRole('button', { name: '确认修改' }).click()
    await page.getByRole('alert').filter({ hasText: '桌面应用中才可提交真实批量修改' }).waitFor()
    await edit.getByRole('button', { name: '关闭', exact: true }).last().click()
    await edit.waitFor({ state: 'detached' })

    await page.waitForFunction(() => ![...document.querySelectorAll('button')].find((b) => b.textContent === '批量导入')?.disabled)
    await page.getByRole('button', { name: '批量导入' }).click()
    const importer = page.getByRole('dialog', { name: '批量导入环境' })
    await importer.getByRole('button', { name: 'TSV' }).click()
    await importer.getByRole('button', { name: '预览校验' }).click()
    await importer.getByRole('cell', { name: '浏览器演示预览' }).waitFor()
    await page.screenshot({ path: `${RESULTS}/preview-bulk-import.png` })
    await importer.getByRole('button', { name: '提交 1 个环境' }).click()
    await page.getByRole('alert').filter({ hasText: '桌面应用中才可提交真实批量导入' }).waitFor()
    assert.deepEqual(problems, [])
  })

  test('preview mode: the selection\'s proxy assignment opens the page-built plan that cannot be committed', async ({ context, origin }) => {
    const { page, problems } = await openPage(context, origin)
    await page.setViewportSize({ width: 1280, height: 900 })
    await page.goto(origin + PAGE)
    await page.getByRole('button', { name: '启动 示例环境' }).waitFor()
    await page.waitForFunction(() => ![...document.querySelectorAll('button')].find((b) => b.textContent === '新建环境')?.disabled)
    await page.getByLabel('选择 示例环境').check()
    await page.getByRole('button', { name: '分配在线代理' }).click()
    const dialog = page.getByRole('dialog', { name: '批量分配在线代理' })
    await dialog.getByText('预览模式无真实代理池').waitFor()
    await dialog.getByText('当前不能提交').waitFor()
    assert.equal(await dialog.getByRole('button', { name: '确认分配 0 个' }).isDisabled(), true)
    await page.screenshot({ path: `${RESULTS}/preview-proxy-assignment.png` })
    await dialog.getByRole('button', { name: '取消' }).click()
    await dialog.waitFor({ state: 'detached' })
    assert.deepEqual(problems, [])
  })

  test('desktop bridge: "writer-active" disables launch with its lock text and asks again every 3 s', async ({ context, origin }) => {
    const { page, problems } = await openPage(context, origin)
    await page.addInitScript(installWorkspaceShell, { readiness: 'writer-active' })
    await page.clock.install()
    await page.goto(origin + PAGE)
    const lock = '环境操作历史正在安全提交，请稍后刷新；不会并发启动或停止环境。'
    const launch = page.getByRole('button', { name: '启动 桌面环境' })
    await launch.waitFor()
    await page.getByText(lock).first().waitFor()
    assert.equal(await launch.isDisabled(), true)
    assert.equal(await launch.getAttribute('title'), lock)
    const asked = await count(page, 'get_profile_operation_action_readiness')
    await page.clock.runFor(3000)
    await page.waitForFunction((n) => window.__workspaceShell.calls.filter((c) => c.cmd === 'get_profile_operation_action_readiness').length > n, asked)
    assert.equal(await count(page, 'launch_profile'), 0)
    assert.deepEqual(problems, [])
  })

  test('desktop bridge: a refused snapshot keeps the old list; a pre-launch proxy refusal re-reads profiles only', async ({ context, origin }) => {
    const { page, problems } = await openPage(context, origin)
    const refusal = '启动前代理检测失败：连接被拒绝；已拒绝启动且未回退直连'
    await page.addInitScript(installWorkspaceShell, { launchError: refusal })
    await page.clock.install()
    await page.goto(origin + PAGE)
    const launch = page.getByRole('button', { name: '启动 桌面环境' })
    await launch.waitFor()
    await page.waitForFunction(() => !document.querySelector('[aria-label="启动 桌面环境"]')?.disabled)
    const before = { profiles: await count(page, 'list_profiles'), access: await count(page, 'get_access_control_status'), proxies: await count(page, 'list_proxies') }
    await launch.click()
    await page.getByRole('alert').filter({ hasText: refusal }).waitFor()
    await page.waitForFunction(() => !document.querySelector('[aria-label="启动 桌面环境"]')?.disabled)
    assert.equal(await count(page, 'list_profiles'), before.profiles + 1)
    assert.equal(await count(page, 'get_access_control_status'), before.access)
    assert.equal(await count(page, 'list_proxies'), before.proxies)

    await page.evaluate(() => {
      window.__workspaceShell.state.refuseList = true
    })
    const reads = await count(page, 'list_profiles')
    await page.clock.runFor(3000)
    await page.waitForFunction((n) => window.__workspaceShell.calls.filter((c) => c.cmd === 'list_profiles').length > n, reads)
    await page.getByText('环境列表后台同步暂时不可用', { exact: false }).waitFor()
    assert.equal(await page.locator('.vodu-profile-row', { hasText: '桌面环境' }).count(), 1)
    assert.equal(await launch.isDisabled(), true)
    await page.screenshot({ path: `${RESULTS}/desktop-refused-snapshot.png` })
    assert.deepEqual(problems, [])
  })

  test('desktop bridge: a consumed bulk authorisation is never replayed; the page previews again', async ({ context, origin }) => {
    const { page, problems } = await openPage(context, origin)
    await page.addInitScript(installWorkspaceShell, {})
    await page.goto(origin + PAGE)
    await page.getByRole('button', { name: '启动 桌面环境' }).waitFor()
    await page.waitForFunction(() => !document.querySelector('[aria-label="启动 桌面环境"]')?.disabled)
    await page.getByLabel('选择 桌面环境').check()
    await page.getByRole('button', { name: '批量启动' }).click()
    const dialog = page.getByRole('dialog', { name: '批量启动前检查' })
    await dialog.getByRole('button', { name: '启动 1 个环境' }).click()
    await page.getByText('批量启动授权已提交或运行状态发生变化，旧授权不会重放；已更新预检，请重新确认').waitFor()
    await dialog.getByRole('button', { name: '启动 1 个环境' }).waitFor()
    assert.equal(await count(page, 'preview_bulk_launch_profiles'), 2)
    assert.equal(await count(page, 'bulk_launch_profiles'), 1)
    const sent = await page.evaluate(() => window.__workspaceShell.calls.find((c) => c.cmd === 'bulk_launch_profiles').args)
    assert.deepEqual(Object.keys(sent.authorization).sort(), [
      'expiresAt', 'formatVersion', 'generatedAt', 'launchableIds', 'previewToken', 'requestId', 'requestedIds',
    ])
    assert.equal(sent.expectedTargetCount, 1)
    assert.deepEqual(problems, [])
  })

  test('desktop bridge: a recovered row offers "重启代理"; the in-page question names the tree and "取消" commits nothing', async ({ context, origin }) => {
    const { page, problems } = await openPage(context, origin)
    await page.addInitScript(installWorkspaceShell, { recovered: true })
    await page.goto(origin + PAGE)
    const restart = page.getByRole('button', { name: '重启代理 桌面环境' })
    await restart.waitFor()
    await page.waitForFunction(() => !document.querySelector('[aria-label="重启代理 桌面环境"]')?.disabled)
    assert.equal(await page.getByRole('button', { name: '停止 桌面环境' }).count(), 0)
    await restart.click()
    const question = page.getByRole('alertdialog')
    await question.getByText('将先安全停止该恢复环境的整棵浏览器进程树（7 个已绑定进程身份）', { exact: false }).waitFor()
    await page.screenshot({ path: `${RESULTS}/desktop-recovered-restart-question.png` })
    await question.getByRole('button', { name: '取消' }).click()
    await question.waitFor({ state: 'detached' })
    await page.waitForFunction(() => !document.querySelector('[aria-label="重启代理 桌面环境"]')?.disabled)
    assert.equal(await count(page, 'preview_recovered_proxy_restart'), 1)
    assert.equal(await count(page, 'commit_recovered_proxy_restart'), 0)
    await page.getByRole('button', { name: '桌面环境 更多操作' }).click()
    await page.getByRole('menuitem', { name: '仅安全停止' }).waitFor()
    assert.deepEqual(problems, [])
  })

  return tests
}
