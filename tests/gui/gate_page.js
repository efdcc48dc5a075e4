// Run in the page by the gate test: before the start-up is ready only the three start-up names pass.
(async () => {
  const bridge = window.webkit.messageHandlers.dovevid;
  const r = {};
  try {
    r.before = await bridge.postMessage({ cmd: 'list_profiles', args: {} });
    r.status = await bridge.postMessage({ cmd: 'app_startup_status', args: {} });
    r.rendered = await bridge.postMessage({ cmd: 'app_startup_rendered', args: { stage: 'nonsense' } });
    await bridge.postMessage({ cmd: 'probe_open_gate', args: {} });
    r.after = await bridge.postMessage({ cmd: 'list_profiles', args: {} });
    r.statusAfter = await bridge.postMessage({ cmd: 'app_startup_status', args: {} });
  } catch (error) {
    r.error = String(error);
  }
  await bridge.postMessage({ cmd: 'probe_report', args: r });
})();
