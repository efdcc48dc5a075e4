// Run in the main window's page by the window test: exercises the bridge, the events and the page's policy,
// then reports what it saw through the bridge.
(async () => {
  const bridge = window.webkit.messageHandlers.dovevid;
  const r = {};
  try {
    r.echo = await bridge.postMessage({ cmd: 'probe_echo', args: { x: '中文', n: 2 } });
    r.missing = await bridge.postMessage({ cmd: 'no_such_command', args: {} });
    r.fail = await bridge.postMessage({ cmd: 'probe_fail', args: {} });
    r.notACall = await bridge.postMessage('nonsense');
    r.badArgs = await bridge.postMessage({ cmd: 'probe_echo', args: [1] });

    // A slow call must not hold up a quick one.
    const order = [];
    const slow = bridge.postMessage({ cmd: 'probe_slow', args: {} }).then(() => order.push('slow'));
    const quick = bridge.postMessage({ cmd: 'probe_echo', args: {} }).then(() => order.push('quick'));
    await Promise.all([slow, quick]);
    r.order = order;

    // Native events reach the page's listener, text intact.
    const previous = window.__dovevidEmit;
    const event = new Promise((resolve) => {
      window.__dovevidEmit = (name, payload) => resolve({ name, payload });
    });
    await bridge.postMessage({ cmd: 'probe_emit', args: { v: '</script>"\'\u2028' } });
    r.event = await event;
    window.__dovevidEmit = previous;

    // The policy: a script the page makes up is refused, the page's nonce'd style applies.
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
    const injected = document.createElement('script');
    injected.textContent = 'window.__injectedRan = true';
    document.head.appendChild(injected);
    await new Promise((resolve) => setTimeout(resolve, 100));
    r.injectedRan = window.__injectedRan === true;
    r.violations = violations;
    const style = document.querySelector('style');
    r.styleNonce = style ? style.nonce : null;
    r.styleApplied = !!(style && style.sheet && style.sheet.cssRules.length > 0);
    // With a nonce in the policy, a style element without it is refused.
    const bare = document.createElement('style');
    bare.textContent = 'body { outline-color: rgb(1, 2, 3) }';
    document.head.appendChild(bare);
    await new Promise((resolve) => setTimeout(resolve, 50));
    r.bareStyleApplied = getComputedStyle(document.body).outlineColor === 'rgb(1, 2, 3)';

    // No frame loads, not even one of the page's own origin, so every call is the top frame's.
    const frame = document.createElement('iframe');
    frame.src = '/index.html';
    document.body.appendChild(frame);
    await new Promise((resolve) => setTimeout(resolve, 500));
    let frameTitle = null;
    try {
      frameTitle = frame.contentDocument ? frame.contentDocument.title : null;
    } catch (error) {
      frameTitle = 'unreadable';
    }
    r.frameLoaded = frameTitle !== null && frameTitle !== '';
    r.frameViolation = violations.includes('frame-src');
    frame.remove();

    // Showing the window for a second start is reported only once the window thread has done it.
    r.showAndWait = await bridge.postMessage({ cmd: 'probe_show_and_wait', args: {} });
    r.showWhileBusy = await bridge.postMessage({ cmd: 'probe_show_while_busy', args: {} });

    // Other origins and new windows are refused; the page stays.
    r.opened = window.open('https://example.invalid/') !== null;
    location.href = 'https://example.invalid/';
    await new Promise((resolve) => setTimeout(resolve, 500));
    r.href = location.href;
    r.top = window === window.top;
    r.title = document.title;

    // The page's title text drawn glyph by glyph in the font the page gives it, beside what that font
    // draws for a character that no installed font has (the box a missing glyph becomes): a Chinese title
    // shown as boxes draws every character as that box.
    const heading = await (async () => {
      for (let i = 0; i < 100; i += 1) {
        const found = [...document.querySelectorAll('h1, h2, .vodu-brand, [role=heading]')].find((e) =>
          /[\u4e00-\u9fff]/.test(e.textContent));
        if (found) return found;
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      return null;
    })();
    if (heading) {
      const font = `32px ${getComputedStyle(heading).fontFamily}`;
      const draw = (text) => {
        const canvas = document.createElement('canvas');
        canvas.width = 48;
        canvas.height = 48;
        const context = canvas.getContext('2d');
        context.font = font;
        context.fillStyle = '#000';
        context.textBaseline = 'top';
        context.fillText(text, 4, 4);
        return Array.from(context.getImageData(0, 0, 48, 48).data.filter((_, i) => i % 4 === 3)).join(',');
      };
      const missing = draw('\u{10FFFD}');
      const characters = [...new Set([...heading.textContent].filter((c) => /[\u4e00-\u9fff]/.test(c)))].slice(0, 8);
      const drawn = characters.map(draw);
      r.glyphs = {
        text: characters.join(''),
        font: getComputedStyle(heading).fontFamily,
        asMissing: drawn.filter((d) => d === missing).length,
        distinct: new Set(drawn).size,
      };
    }
  } catch (error) {
    r.error = String(error);
  }
  await bridge.postMessage({ cmd: 'probe_report', args: r });
})();
