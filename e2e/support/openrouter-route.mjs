// OpenRouter as the page sees it, in tests: the browser's requests to the real addresses are
// answered by a scripted chat-completions server (frontend/src/agent/openrouter-stub.mjs) and a
// fixed model list, and model logos by a small table. Nothing leaves the machine.
//
//   const stub = await startOpenRouterStub(script);
//   const calls = await routeOpenRouter(k.context, stub, { models: [{ id, name }] });
//   calls.models   how often the model list was asked for
import { startOpenRouterStub } from '../../frontend/src/agent/openrouter-stub.mjs';

export { startOpenRouterStub };

const API = 'https://openrouter.ai/api/v1';
const cors = {
  'access-control-allow-origin': '*',
  'access-control-allow-headers': '*',
  'access-control-allow-methods': 'GET, POST, OPTIONS',
};

export async function routeOpenRouter(context, stub, { models = [], logos = {} } = {}) {
  const calls = { models: 0, chat: 0 };
  await context.route(`${API}/**`, async (route) => {
    const request = route.request();
    if (request.method() === 'OPTIONS') return route.fulfill({ status: 204, headers: cors });
    const path = new URL(request.url()).pathname;
    if (path === '/api/v1/models' && request.method() === 'GET') {
      calls.models++;
      return route.fulfill({ status: 200, headers: cors, contentType: 'application/json', body: JSON.stringify({ data: models }) });
    }
    if (path === '/api/v1/chat/completions' && stub) {
      calls.chat++;
      const response = await route.fetch({ url: `${stub.baseURL}/chat/completions` });
      return route.fulfill({ response, headers: { ...response.headers(), ...cors } });
    }
    return route.fulfill({ status: 404, headers: cors, body: 'not scripted' });
  });
  // Logos by provider slug; anything else fails to load, as an unknown logo does.
  await context.route('https://models.dev/logos/**', (route) => {
    const slug = new URL(route.request().url()).pathname.split('/').pop().replace(/\.svg$/, '');
    const svg = logos[slug];
    return svg
      ? route.fulfill({ status: 200, contentType: 'image/svg+xml', body: svg })
      : route.fulfill({ status: 404, body: '' });
  });
  return calls;
}
