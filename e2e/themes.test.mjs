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
      await page.reload();

      await page.getByTestId('version-line').waitFor();
      await page.getByTestId('chat-list').getByRole('link').nth(2).waitFor();
      // The view loads on first use; the picture must show it.
      await page.getByTestId('view').getByRole('heading').first().waitFor();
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

// Before the application's modules run, the blocking boot script has already put the stored
// choice on the page, so the first paint is in the right colours. Checked with every module
// held back.
test('the stored choice is on the page before the first paint, with fallbacks', async (t) => {
  const { page } = await startKorvane(t);
  await page.route(/\/assets\/.*\.js$/, (route) => route.abort());
  const cases = [
    ['zen', 'dark', 'light', ['zen', true]],
    ['coffee', 'light', 'dark', ['coffee', false]],
    ['solarized', 'light', 'light', ['graphite', false]],
    ['amber', 'auto', 'dark', ['amber', true]],
    ['amber', 'auto', 'light', ['amber', false]],
    [null, null, 'dark', ['graphite', true]],
  ];
  for (const [theme, mode, scheme, want] of cases) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.evaluate(([t, m]) => {
      localStorage.clear();
      if (t !== null) localStorage.setItem('korvane.theme', t);
      if (m !== null) localStorage.setItem('korvane.mode', m);
    }, [theme, mode]);
    await page.reload();
    const root = await page.evaluate(() => [document.documentElement.dataset.theme, document.documentElement.classList.contains('dark')]);
    assert.deepEqual(root, want, `theme ${theme}, mode ${mode}, system ${scheme}`);
  }
});
