// Run in the shipped page by the end-to-end window test (tools/dovevid-window-driver): creates a direct
// profile in the editor, launches it, waits for the test's go, stops it, then reads the operation tasks
// through the bridge and in the task centre. Every step is reported; the first failure ends the run.
(async () => {
  const bridge = window.webkit.messageHandlers.dovevid;
  const call = async (cmd, args = {}) => {
    const reply = await bridge.postMessage({ cmd, args })
    return typeof reply === 'string' ? JSON.parse(reply) : reply
  }
  const report = (args) => call('driver_report', args)
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
  const NAME = '窗口测试环境'
  async function until(what, probe, timeout = 90000) {
    const end = Date.now() + timeout
    for (;;) {
      const banner = document.querySelector('.vodu-error-banner')
      if (banner) throw new Error(`${what}: ${banner.textContent}`)
      const value = probe()
      if (value) return value
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
      await sleep(100)
    }
  }
  const named = (name) => (b) => (b.getAttribute('aria-label') ?? b.textContent.trim()) === name
  const enabledButton = (name, root = document) => [...root.querySelectorAll('button')].find((b) => named(name)(b) && !b.disabled)
  // React follows the native value setter and the input or change event.
  function setValue(element, value) {
    const proto = Object.getPrototypeOf(element)
    Object.getOwnPropertyDescriptor(proto, 'value').set.call(element, value)
    element.dispatchEvent(new Event(element instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }))
  }
  const row = () =>
    [...document.querySelectorAll('.vodu-profile-row[data-profile-id]')].find((li) =>
      [...li.querySelectorAll('button')].some((b) => [`启动 ${NAME}`, `停止 ${NAME}`].includes(b.getAttribute('aria-label'))),
    )
  // Lets the view paint before the test takes its screenshot.
  const painted = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(resolve, 500))))
  const pill = () => row()?.querySelector('.vodu-status-pill')?.textContent
  async function go(name) {
    for (;;) {
      const reply = await call('driver_poll', { name })
      if (reply && reply.ok && reply.value === true) return
      await sleep(200)
    }
  }
  try {
    (await until('"新建环境"', () => enabledButton('新建环境'))).click()
    const editor = await until('the editor', () => document.querySelector('[role="dialog"][aria-labelledby="vodu-editor-title"]'))
    setValue(editor.querySelector('input[placeholder="例如：美国内容运营"]'), NAME)
    setValue([...editor.querySelectorAll('select')].find((s) => s.querySelector('option[value="edge"]')), 'edge')
    const guard = [...editor.querySelectorAll('label.vodu-check input[type="checkbox"]')][0]
    if (guard.checked) guard.click()
    setValue(editor.querySelector('textarea'), 'http://127.0.0.1:9/')
    await sleep(100)
    ;(await until('"创建环境"', () => enabledButton('创建环境', editor))).click()
    await until('the new row', () => row())
    ;(await until('an enabled launch', () => enabledButton(`启动 ${NAME}`))).click()
    await until('"运行中"', () => pill() === '运行中')
    await painted()
    await report({ stage: 'launched', id: row().dataset.profileId })
    await go('stop')
    ;(await until('an enabled stop', () => enabledButton(`停止 ${NAME}`))).click()
    await until('"已停止"', () => pill() === '已停止')
    await report({ stage: 'stopped' })
    const tasks = await call('list_profile_operation_tasks')
    await report({ stage: 'operation-tasks', reply: tasks })
    ;(await until('"更多"', () => enabledButton('软件与内核'))).click()
    ;(await until('"任务中心"', () => enabledButton('任务中心'))).click()
    const recent = await until('two finished tasks', () => {
      const list = document.querySelector('[aria-label="最近任务"]')
      return list && list.querySelectorAll('li').length >= 2 ? list : null
    })
    await painted()
    await report({ stage: 'task-centre', rows: [...recent.querySelectorAll('li')].map((li) => li.textContent) })
    await go('finish')
  } catch (error) {
    await report({ stage: 'failed', error: String(error && error.message ? error.message : error) })
  }
  await call('driver_done')
})()
