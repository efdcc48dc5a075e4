// Run in the probe window's page by the download test: the page hands the user two files it made (the same
// suggested name, with a path in front), then tries a download that is not its own blob. Reports when done.
(async () => {
  const bridge = window.webkit.messageHandlers.dovevid;
  const r = {};
  const click = (href, name) => {
    const link = document.createElement('a');
    link.href = href;
    link.download = name;
    document.body.append(link);
    link.click();
    link.remove();
  };
  try {
    const text = JSON.stringify({ formatVersion: 1, total: 0 }, null, 2);
    for (let i = 0; i < 2; i++) {
      const url = URL.createObjectURL(new Blob([text], { type: 'application/json' }));
      click(url, '../outside/proxy-governance-2026-12-19.json');
      await new Promise((resolve) => setTimeout(resolve, 1500));
    }
    click('data:application/json,%7B%7D', 'data-download.json');
    await new Promise((resolve) => setTimeout(resolve, 1500));
    r.href = location.href;
    r.text = text;
  } catch (error) {
    r.error = String(error);
  }
  await bridge.postMessage({ cmd: 'probe_report', args: r });
})();
