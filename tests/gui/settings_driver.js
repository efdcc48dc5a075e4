// Run in the shipped page by the settings window test (tools/dovevid-window-driver): enables access
// control with a passphrase, locks, unlocks with a wrong and then the right passphrase, creates a persistent
// client and copies its key, then approves an AI tool's pairing code on "AI 接入" and revokes it. The code
// reaches the page as file signals: LOG.code-{position}-{digit} for each of the eight positions.
(async () => {
  const bridge = window.webkit.messageHandlers.dovevid
  const call = async (cmd, args = {}) => {
    const reply = await bridge.postMessage({ cmd, args })
    return typeof reply === 'string' ? JSON.parse(reply) : reply
  }
  const report = (args) => call('driver_report', args)
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
  const PASSPHRASE = '窗口测试管理员口令-2026'
  const bannerText = () => document.querySelector('.vodu-error-banner')?.textContent?.trim() ?? null
  const closeBanner = () => document.querySelector('.vodu-error-banner button')?.click()
  async function until(what, probe, timeout = 60000) {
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
  const enabledButton = (name, root = document) => [...root.querySelectorAll('button')].find((b) => named(name)(b) && !b.disabled)
  const click = async (name, root) => (await until(`"${name}"`, () => enabledButton(name, typeof root === 'function' ? root() : root))).click()
  const text = (needle) => document.body.textContent.includes(needle)
  const section = (title) => [...document.querySelectorAll('section')].find((s) => s.querySelector('h2')?.textContent === title)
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
  const passBox = () => section('本地角色与敏感操作授权')?.querySelector('input[type="password"]')
  try {
    await click('应用设置')
    const endpoint = await until('the local API endpoint', () =>
      [...document.querySelectorAll('code')].map((c) => c.textContent).find((t) => /^http:\/\/127\.0\.0\.1:\d+$/.test(t)),
    )
    await report({ stage: 'settings', endpoint })

    // Enable access control with a passphrase.
    const toggle = await until('the access switch', () => {
      const box = section('本地角色与敏感操作授权')?.querySelector('input[type="checkbox"]')
      return box && !box.disabled ? box : null
    })
    toggle.click()
    setValue(await until('the passphrase box', () => passBox()), PASSPHRASE)
    await click('预检策略')
    await until('the preview', () => text('策略预检完成'))
    await click('提交策略')
    await confirmYes()
    await until('"访问控制策略已提交"', () => text('访问控制策略已提交'))
    if (!enabledButton('立即锁定')) {
      setValue(await until('the passphrase box', () => passBox()), PASSPHRASE)
      await click('解锁管理员')
      await until('"管理员会话已解锁"', () => text('管理员会话已解锁'))
    }
    await click('立即锁定')
    await until('"管理员会话已立即锁定"', () => text('管理员会话已立即锁定'))
    await until('the API section asking for an unlock', () => text('需要管理员解锁后查看持久 API 客户端'))
    await painted()
    await report({ stage: 'locked' })

    // A wrong passphrase, then the right one.
    setValue(await until('the passphrase box', () => passBox()), 'not-the-passphrase')
    await click('解锁管理员')
    const wrong = await (async () => {
      const end = Date.now() + 30000
      while (Date.now() < end) {
        const banner = bannerText()
        if (banner) return banner
        await sleep(100)
      }
      return null
    })()
    closeBanner()
    await report({ stage: 'wrong-passphrase', banner: wrong, boxAfter: passBox()?.value ?? null })
    setValue(await until('the passphrase box', () => passBox()), PASSPHRASE)
    await click('解锁管理员')
    await until('"管理员会话已解锁"', () => text('管理员会话已解锁'))
    await report({ stage: 'unlocked' })

    // A persistent client: its key is shown once and copied.
    const api = () => section('API 访问策略与临时会话')
    await click('创建客户端', api)
    const key = await until('the client key', () => api()?.querySelector('.vodu-secret code')?.textContent)
    // The copy takes a real click (the test's, through the X server): the Clipboard API wants a user's gesture.
    const copy = await until('"复制密钥"', () => enabledButton('复制密钥', api()))
    copy.scrollIntoView({ block: 'center' })
    await painted()
    const box = copy.getBoundingClientRect()
    await report({ stage: 'client-key', key, x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2) })
    await go('clicked')
    const end = Date.now() + 10000
    while (Date.now() < end && !enabledButton('已复制', api()) && !bannerText()) await sleep(100)
    await report({ stage: 'copy', copied: !!enabledButton('已复制', api()), banner: bannerText() })
    closeBanner()
    await go('key-checked')
    await click('关闭持久密钥显示', api)

    // Pairing.
    await click('AI 接入')
    await until('the connection check', () => enabledButton('刷新状态'))
    await report({ stage: 'ai-page' })
    await go('code')
    let code = ''
    for (let position = 0; position < 8; position += 1) {
      for (const digit of '0123456789abcdef') {
        const reply = await call('driver_poll', { name: `code-${position}-${digit}` })
        if (reply && reply.ok && reply.value === true) {
          code += digit
          break
        }
      }
    }
    setValue(document.querySelector('input[placeholder="输入 AI 给出的配对码"]'), code)
    const groups = [...document.querySelectorAll('select')].find((s) => [...s.options].some((o) => o.textContent === '全部环境组'))
    setValue(groups, [...groups.options].find((o) => o.textContent === '全部环境组').value)
    await click('确认授权')
    await until('the approval', () => text('已授权。让 AI 再检查一次Dovevid连接即可开始使用。'))
    await painted()
    await report({ stage: 'approved', typed: code, shown: document.querySelector('input[placeholder="输入 AI 给出的配对码"]').value })
    await go('revoke')
    await click('撤销本次授权')
    await until('"授权已撤销"', () => text('授权已撤销'))
    await report({ stage: 'revoked' })
    await go('finish')
  } catch (error) {
    await report({ stage: 'failed', error: String(error && error.message ? error.message : error) })
  }
  await call('driver_done')
})()
