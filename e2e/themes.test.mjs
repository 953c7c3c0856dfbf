// The frame in every theme, light and dark: the stored choice is applied before the first
// paint, the palette is the theme's own, and a screenshot of each is kept for review.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startKorvane } from './support/korvane.mjs';

// Background and accent as the browser computes them (rgb / oklch text).
const palettes = {
  graphite: { light: ['rgb(250, 250, 250)', 'rgb(224, 101, 46)'], dark: ['rgb(18, 19, 22)', 'rgb(238, 116, 64)'] },
  coffee: { light: ['rgb(248, 244, 239)', 'rgb(224, 101, 46)'], dark: ['rgb(23, 17, 11)', 'rgb(224, 101, 46)'] },
  amber: {
    light: ['oklch(0.9818 0.0054 95.0986)', 'oklch(0.6171 0.1375 39.0427)'],
    dark: ['oklch(0.2679 0.0036 106.643)', 'oklch(0.6724 0.1308 38.7559)'],
  },
  zen: { light: ['rgb(233, 228, 216)', 'rgb(224, 85, 58)'], dark: ['rgb(20, 20, 20)', 'rgb(242, 106, 75)'] },
};
const fonts = { graphite: ['Geist', 'Geist Mono'], coffee: ['Outfit', 'Geist Mono'], amber: ['Outfit', 'Geist Mono'], zen: ['Outfit', 'JetBrains Mono'] };

test('four themes, light and dark', async (t) => {
  const k = await startKorvane(t);
  const { page, bridge } = k;
  await bridge.call('Sessions', 'Save', 's1', 'Restart nginx on web-1 and check the error log for upstream timeouts', '[]');
  await bridge.call('Sessions', 'Save', 's2', 'Check disk space on web-1', '[]');
  await bridge.call('Sessions', 'Save', 's3', 'Deployment', '[]');

  await page.evaluate(() => { location.hash = '#/assistant?session=s2'; });
  for (const theme of Object.keys(palettes)) {
    for (const mode of ['light', 'dark']) {
      await page.evaluate(([t, m]) => { localStorage.setItem('korvane.theme', t); localStorage.setItem('korvane.mode', m); }, [theme, mode]);

      // With the application's scripts held back, the page still carries the stored theme:
      // the blocking boot script applies it before the first paint.
      await page.route(/\/assets\/.*\.js$/, (route) => route.abort());
      await page.reload();
      const early = await page.evaluate(() => [document.documentElement.dataset.theme, document.documentElement.classList.contains('dark')]);
      assert.deepEqual(early, [theme, mode === 'dark'], `${theme} ${mode} before the first paint`);
      await page.unroute(/\/assets\/.*\.js$/);
      await page.reload();

      await page.getByTestId('version-line').waitFor();
      await page.getByTestId('chat-list').getByRole('link').nth(2).waitFor();
      await page.evaluate(() => document.fonts.ready);
      const got = await page.evaluate(() => {
        const cs = (el) => getComputedStyle(el);
        const probe = document.createElement('div');
        probe.className = 'bg-primary font-mono';
        document.body.append(probe);
        const out = {
          background: cs(document.body).backgroundColor,
          accent: cs(probe).backgroundColor,
          sans: cs(document.body).fontFamily,
          mono: cs(probe).fontFamily,
          fontsLoaded: [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family.replaceAll('"', '')),
        };
        probe.remove();
        return out;
      });
      const [bg, accent] = palettes[theme][mode];
      assert.equal(got.background, bg, `${theme} ${mode} background`);
      assert.equal(got.accent, accent, `${theme} ${mode} accent`);
      assert.match(got.sans, new RegExp(`^"?${fonts[theme][0]}"?,`), `${theme} text font`);
      assert.match(got.mono, new RegExp(`^"?${fonts[theme][1]}"?,`), `${theme} mono font`);
      assert.ok(got.fontsLoaded.includes(fonts[theme][0]), `${fonts[theme][0]} ships with the interface and loads`);
      await k.shot(`frame-${theme}-${mode}`);
    }
  }
});

test('an unknown stored theme is graphite, and an odd mode follows the system', async (t) => {
  const { page } = await startKorvane(t);
  for (const scheme of ['dark', 'light']) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.evaluate(() => { localStorage.setItem('korvane.theme', 'solarized'); localStorage.setItem('korvane.mode', 'auto'); });
    await page.reload();
    await page.getByTestId('version-line').waitFor();
    const root = await page.evaluate(() => [document.documentElement.dataset.theme, document.documentElement.classList.contains('dark')]);
    assert.deepEqual(root, ['graphite', scheme === 'dark']);
  }
});
