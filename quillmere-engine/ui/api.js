// The page's only way to the engine's JSON API and event streams. Every
// failure becomes one Error whose message is a Chinese sentence the caller
// shows unchanged; an answer's HTTP status rides along as `status`.
//
// The access token arrives in the address ("#token=…", the link the engine
// prints), is kept in sessionStorage (per origin and per tab, so no other
// local port ever sees it), is removed from the address bar and is sent as
// "x-quillmere-token" on every request. Streams are read with fetch so the
// header goes with them too. After an engine restart the user pastes the new
// link into the open tab, which changes only the fragment: the hashchange
// replaces the kept token and the page is told with the window event
// "quillmere-token", so it can load again without a reload.
(function () {
  'use strict';

  const TOKEN_KEY = 'qm_access_token';
  const TOKEN_HEADER = 'x-quillmere-token';
  const TOKEN_EVENT = 'quillmere-token';
  const NETWORK_ERROR = '连不上本机服务，稍后再试';
  const TOKEN_HINT = '没有本机访问令牌：请打开引擎启动时打印的链接（http://127.0.0.1:端口/#token=…）。';

  // The token of this page load when sessionStorage is off (private mode).
  let heldToken = '';

  // Takes "token=…" out of the fragment, keeps it and clears it from the
  // address bar; true when the fragment carried a token.
  function takeTokenFromAddress() {
    let hash = '';
    try { hash = window.location.hash || ''; } catch (_) { return false; }
    const m = /(?:^#|&)token=([^&]*)/.exec(hash);
    if (!m) return false;
    let token = '';
    try { token = decodeURIComponent(m[1]); } catch (_) { token = ''; }
    if (token) {
      heldToken = token;
      try { window.sessionStorage.setItem(TOKEN_KEY, token); } catch (_) { /* private mode: this page load only */ }
    }
    const rest = hash.slice(1).split('&').filter((p) => !p.startsWith('token=')).join('&');
    const url = window.location.pathname + window.location.search + (rest ? '#' + rest : '');
    try { window.history.replaceState(null, '', url); } catch (_) { /* no history API */ }
    return !!token;
  }

  // The token taken on this page load wins; after a reload it comes from
  // sessionStorage.
  function accessToken() {
    if (heldToken) return heldToken;
    try {
      return window.sessionStorage.getItem(TOKEN_KEY) || '';
    } catch (_) { return ''; }
  }

  function withToken(headers) {
    const h = Object.assign({}, headers || {});
    const token = accessToken();
    if (token) h[TOKEN_HEADER] = token;
    return h;
  }

  function isNetworkError(err) {
    return err && err.name === 'TypeError';
  }

  async function failureFor(res, method) {
    let body = null;
    try { body = await res.json(); } catch (_) { body = null; }
    if (res.status === 403 && (!accessToken() || (body && body.error === '缺少或无效的本机访问令牌。'))) {
      const e = new Error(TOKEN_HINT);
      e.status = 403;
      e.tokenMissing = true;
      return e;
    }
    const action = String(method || 'GET').toUpperCase() === 'GET' ? '请求' : '操作';
    const msg = body && typeof body.error === 'string' && body.error ? body.error : `${action}失败 (${res.status})`;
    const e = new Error(msg);
    e.status = res.status;
    return e;
  }

  async function requestJson(url, options) {
    const opts = Object.assign({}, options || {});
    if (!opts.cache) opts.cache = 'no-store';
    opts.headers = withToken(opts.headers);
    let res;
    try {
      res = await fetch(url, opts);
    } catch (err) {
      if (isNetworkError(err)) throw new Error(NETWORK_ERROR);
      throw err;
    }
    if (!res.ok) throw await failureFor(res, opts.method);
    return res.json();
  }

  function withQuery(path, params) {
    const parts = [];
    for (const [k, v] of Object.entries(params || {})) {
      if (v === undefined || v === null || v === '') continue;
      parts.push(encodeURIComponent(k) + '=' + encodeURIComponent(String(v)));
    }
    return parts.length ? path + '?' + parts.join('&') : path;
  }

  function apiGet(path, params = {}) {
    return requestJson(withQuery(path, params), { method: 'GET' });
  }

  function apiPost(path, body = {}) {
    return requestJson(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body === undefined ? {} : body),
    });
  }

  async function apiGetOptional(path, params = {}) {
    try { return await apiGet(path, params); } catch (_) { return null; }
  }

  // Opens a server-sent event stream with fetch. `onEvent(name, data)` gets
  // every framed event with its parsed JSON line; `onEnd(error|null)` once at
  // the end. Returns { close } — closing is the cancellation.
  function apiStream(path, params, onEvent, onEnd) {
    const ctl = new AbortController();
    let ended = false;
    const finish = (err) => {
      if (ended) return;
      ended = true;
      if (onEnd) onEnd(err || null);
    };
    (async () => {
      let res;
      try {
        res = await fetch(withQuery(path, params), { cache: 'no-store', headers: withToken({ Accept: 'text/event-stream' }), signal: ctl.signal });
      } catch (err) {
        if (ctl.signal.aborted) return;
        finish(isNetworkError(err) ? new Error(NETWORK_ERROR) : err);
        return;
      }
      if (!res.ok) { finish(await failureFor(res, 'GET')); return; }
      const reader = res.body.getReader();
      const decoder = new TextDecoder();
      let buf = '';
      let name = 'message';
      let data = [];
      try {
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          buf += decoder.decode(value, { stream: true });
          let nl;
          while ((nl = buf.indexOf('\n')) >= 0) {
            let line = buf.slice(0, nl);
            buf = buf.slice(nl + 1);
            if (line.endsWith('\r')) line = line.slice(0, -1);
            if (line === '') {
              if (data.length) {
                let parsed = null;
                try { parsed = JSON.parse(data.join('\n')); } catch (_) { parsed = null; }
                if (!ended && onEvent) onEvent(name, parsed);
              }
              name = 'message';
              data = [];
            } else if (line.startsWith(':')) {
              // comment ping
            } else if (line.startsWith('event:')) {
              name = line.slice(6).trim();
            } else if (line.startsWith('data:')) {
              data.push(line.slice(5).replace(/^ /, ''));
            }
          }
        }
        finish(null);
      } catch (err) {
        if (ctl.signal.aborted) return;
        finish(isNetworkError(err) ? new Error(NETWORK_ERROR) : err);
      }
    })();
    return {
      close() {
        ended = true;
        ctl.abort();
      },
    };
  }

  takeTokenFromAddress();
  // The farm is the main page's first view and its board the largest
  // answer: it is asked for as soon as the token is read, while the other
  // scripts are still being run, and the farm's first load takes this answer.
  let farmEarly = document.querySelector('script[src="/farm.js"]') ? apiGet('/api/farm') : null;
  if (farmEarly) farmEarly.catch(() => null);
  window.takeEarlyFarm = () => { const p = farmEarly; farmEarly = null; return p; };
  window.addEventListener('hashchange', () => {
    if (takeTokenFromAddress()) window.dispatchEvent(new Event(TOKEN_EVENT));
  });

  window.requestJson = requestJson;
  window.apiGet = apiGet;
  window.apiPost = apiPost;
  window.apiGetOptional = apiGetOptional;
  window.apiStream = apiStream;
})();
