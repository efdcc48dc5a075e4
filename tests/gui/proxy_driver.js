// Run in the shipped page by the proxy centre window test (tools/dovevid-window-driver); the test puts
// `const INPUT = {…}` in front of this text with the peers' ports, the credentials and the kernel packages.
// In the proxy centre: two paste imports (SOCKS5 over microsocks, HTTP over tinyproxy, both with a password),
// one single check, "全部检测" to its end, the governance report, then a check of a proxy that never answers,
// cancelled from the header; the same cancellation once more through the bridge, whose replies the test keeps.
// In the settings page's kernel manager: the publisher policy for the package key, two signed packages
// imported, the older one activated again. Every step is reported; the first failure ends the run.
;(async () => {
  const bridge = window.webkit.messageHandlers.dovevid
  const call = async (cmd, args = {}) => {
    const reply = await bridge.postMessage({ cmd, args })
    return typeof reply === 'string' ? JSON.parse(reply) : reply
  }
  const report = (args) => call('driver_report', args)
  // The proxy page's writes are refused while any of its sources is being read (the page's own rule; a user
  // clicks again). The page's native calls are counted here, so that each proxy write is clicked in a turn
  // where no read is under way and the refusal cannot happen, however slow the reads are.
  let pendingReads = 0
  const post = bridge.postMessage.bind(bridge)
  const counted = (message) => {
    if (message.cmd.startsWith('driver_')) return post(message)
    pendingReads += 1
    return post(message).finally(() => {
      pendingReads -= 1
    })
  }
  bridge.postMessage = counted
  const countable = window.webkit.messageHandlers.dovevid.postMessage === counted
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
  const bannerText = () => document.querySelector('.vodu-error-banner')?.textContent?.trim() ?? null
  async function until(what, probe, timeout = 120000) {
    const end = Date.now() + timeout
    for (;;) {
      const banner = bannerText()
      if (banner) throw new Error(`${what}: ${banner}`)
      const value = probe()
      if (value) return value
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
      await sleep(100)
    }
  }
  const named = (name) => (b) => (b.getAttribute('aria-label') ?? b.textContent.trim()) === name
  const enabledButton = (name, root = document) =>
    root ? [...root.querySelectorAll('button')].find((b) => named(name)(b) && !b.disabled) : undefined
  const click = async (name, root) =>
    (await until(`"${name}"`, () => enabledButton(name, typeof root === 'function' ? root() : root))).click()
  const text = (needle) => document.body.textContent.includes(needle)
  // A proxy write, clicked in a turn where none of the page's native calls is under way.
  const clickQuiet = (name, root) =>
    until(`"${name}" with no read under way`, () => {
      const button = enabledButton(name, typeof root === 'function' ? root() : root)
      if (!button || pendingReads > 0) return null
      button.click()
      return true
    })
  function setValue(element, value) {
    const proto = Object.getPrototypeOf(element)
    Object.getOwnPropertyDescriptor(proto, 'value').set.call(element, value)
    element.dispatchEvent(new Event(element instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }))
  }
  const painted = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(resolve, 500))))
  async function go(name) {
    for (;;) {
      const reply = await call('driver_poll', { name })
      if (reply && reply.ok && reply.value === true) return
      await sleep(200)
    }
  }
  async function confirmYes() {
    const dialog = await until('the confirmation', () => document.querySelector('[role="alertdialog"]'))
    ;[...dialog.querySelectorAll('button')].find((b) => b.textContent.trim() === '确定').click()
  }
  const navButton = (label) =>
    [...document.querySelectorAll('nav button')].find((b) => b.firstChild?.textContent === label)
  const rows = () => [...document.querySelectorAll('.vodu-proxy-row[data-proxy-id]')]
  const rowOf = (port) => rows().find((li) => li.querySelector('small')?.textContent.endsWith(`:${port}`))
  const chip = (row) => row?.querySelector('.vodu-proxy-quality .vodu-status-pill')?.textContent ?? null
  const taskBanner = () => document.querySelector('[aria-label="代理检测任务"]')
  const taskTitle = () => taskBanner()?.querySelector('strong')?.textContent ?? null

  async function pasteImport(mode, line, port) {
    setValue(document.querySelector('select[aria-label="导入代理类型"]'), mode)
    await click('粘贴导入')
    const paste = await until('the paste dialog', () => document.querySelector('[aria-labelledby="vodu-paste-title"]'))
    setValue(paste.querySelector('textarea'), line)
    await click('安全预检', paste)
    const confirm = await until('the import preflight', () => document.querySelector('[aria-labelledby="vodu-import-title"]'))
    await clickQuiet('确认处理 1 条', confirm)
    await until(`the imported row of port ${port}`, () => rowOf(port))
    // The dialog closes once the commit is done; the text it held goes with it.
    await until('the dialogs closed', () => !document.querySelector('[aria-labelledby="vodu-import-title"], [aria-labelledby="vodu-paste-title"]'))
  }

  try {
    if (!countable) throw new Error('the page\'s native calls cannot be counted')
    ;(await until('"代理中心" in the navigation', () => navButton('代理中心'))).click()
    await until('the proxy centre', () => [...document.querySelectorAll('h1')].some((h) => h.textContent === '代理中心'))
    await until('the empty library', () => text('全部检测'))
    await pasteImport('socks5', `127.0.0.1:${INPUT.socksPort}:${INPUT.socksUser}:${INPUT.socksPassword}`, INPUT.socksPort)
    await pasteImport('http', `127.0.0.1:${INPUT.httpPort}:${INPUT.httpUser}:${INPUT.httpPassword}`, INPUT.httpPort)
    const count = await until('the proxy count in the navigation', () => {
      const shown = navButton('代理中心')?.querySelector('.vodu-nav-count')?.textContent
      return shown === '2' ? shown : null
    })
    const listed = await call('list_proxies')
    await report({ stage: 'imported', navCount: count, listed })

    // One single check: the row shows its latency.
    const socksRow = rowOf(INPUT.socksPort)
    await clickQuiet('检测', socksRow)
    const latency = await until('the SOCKS5 row online', () => {
      const shown = chip(rowOf(INPUT.socksPort))
      if (shown && shown !== '未检测' && !/ ms$/.test(shown)) throw new Error(`the check failed: ${rowOf(INPUT.socksPort).textContent}`)
      return shown && / ms$/.test(shown) ? shown : null
    })
    await report({ stage: 'single-check', chip: latency, row: rowOf(INPUT.socksPort).textContent })

    // A background task over both, polled until it ends.
    await clickQuiet('全部检测')
    await until('"批量检测完成"', () => taskTitle() === '批量检测完成')
    await until('both rows online', () => rows().every((row) => / ms$/.test(chip(row) ?? '')))
    await painted()
    await report({
      stage: 'check-all',
      banner: taskBanner().textContent,
      chips: rows().map(chip),
      privacy: document.querySelector('.vodu-proxy-privacy')?.textContent ?? null,
    })
    await go('shot-check-all')

    // The governance report, handed to the window as a download.
    await click('治理报表')
    await report({ stage: 'report-requested' })
    await go('report-saved')

    // A proxy that never answers: its check is cancelled from the header.
    await pasteImport('socks5', `127.0.0.1:${INPUT.silentPort}`, INPUT.silentPort)
    const silent = rowOf(INPUT.silentPort)
    silent.querySelector('input[type="checkbox"]').click()
    await clickQuiet('检测所选', () => document.querySelector('[aria-label="代理选择"]'))
    await until('"正在检测代理"', () => taskTitle() === '正在检测代理')
    await clickQuiet('取消检测')
    await until('"批量检测已取消"', () => taskTitle() === '批量检测已取消')
    await report({ stage: 'cancelled', banner: taskBanner().textContent })

    // The same through the bridge, for the replies themselves.
    const id = silent.dataset.proxyId
    const started = await call('start_proxy_check_task', { ids: [id], requestId: crypto.randomUUID(), expectedTargetCount: 1 })
    if (!started.ok) throw new Error(`start_proxy_check_task: ${JSON.stringify(started)}`)
    const cancelled = await call('cancel_proxy_check_task', {
      id: started.value.task.id,
      requestId: crypto.randomUUID(),
      expectedStartedAt: started.value.task.startedAt,
      expectedTargetCount: started.value.task.total,
    })
    let final = null
    const end = Date.now() + 120000
    while (Date.now() < end) {
      final = await call('get_proxy_check_task', { requestId: crypto.randomUUID() })
      if (final.ok && final.value?.task && !['running', 'cancelling'].includes(final.value.task.status)) break
      await sleep(250)
    }
    await report({ stage: 'cancel-replies', started, cancelled, final })

    // The kernel manager in the settings page.
    ;(await until('"应用设置" in the navigation', () => navButton('应用设置'))).click()
    const panel = () => document.querySelector('.vodu-kernel-panel')
    await until('the kernel manager', () => panel() && text('尚未安装受控 Chromium 内核'))
    const field = (label) =>
      [...panel().querySelectorAll('label.vodu-field')].find((l) => l.querySelector('span')?.textContent === label)?.querySelector('input')
    setValue(await until('the signing key field', () => field('主包签名公钥 SPKI SHA-256')), INPUT.kernels[0].expectedSigningPublicKeySpkiSha256)
    await click('验证并保存发布者策略', panel)
    await confirmYes()
    await until('the policy saved', () => text('自产内核 ECDSA 包签名策略已保存并复核'))
    const labels = {
      archivePath: '离线内核包绝对路径',
      expectedArchiveSha256: '发布方 ZIP SHA-256',
      expectedPackageVersion: '内核版本（独立固定）',
      signaturePath: '包签名文档绝对路径',
      expectedSignatureSha256: '签名文档 SHA-256',
      expectedSigningPublicKeySpkiSha256: '该包签名公钥 SPKI SHA-256',
    }
    const versionRow = (version) =>
      [...(panel().querySelectorAll('.vodu-kernel-version') ?? [])].find((li) => li.querySelector('strong')?.textContent.startsWith(version))
    for (const kernel of INPUT.kernels) {
      for (const [name, label] of Object.entries(labels)) setValue(await until(label, () => field(label)), kernel[name])
      await click('验证签名并导入激活', panel)
      await confirmYes()
      await until(`${kernel.expectedPackageVersion} active`, () =>
        versionRow(kernel.expectedPackageVersion)?.querySelector('strong').textContent.endsWith(' · 当前活动'),
      )
    }
    const older = INPUT.kernels[0].expectedPackageVersion
    await click('激活', () => versionRow(older))
    await confirmYes()
    await until(`"已激活 ${older}"`, () => text(`已激活 ${older}`))
    await until(`${older} active again`, () => versionRow(older)?.querySelector('strong').textContent.endsWith(' · 当前活动'))
    await painted()
    await report({
      stage: 'kernels',
      versions: [...panel().querySelectorAll('.vodu-kernel-version strong')].map((s) => s.textContent),
      status: await call('get_chromium_kernel_status'),
    })
    await go('finish')
  } catch (error) {
    await report({ stage: 'failed', error: String(error && error.message ? error.message : error) })
  }
  await call('driver_done')
})()
