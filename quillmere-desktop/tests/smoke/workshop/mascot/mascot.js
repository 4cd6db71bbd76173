// Stands in for the live HUD page's script in the desktop smoke test's
// third run: opening the panel while the Claude hook is missing asks for
// it ("configureHook"), a working Claude session that takes hook
// deliveries gets one message through the "workshop" bridge (the app asks
// the user in its letter), and once the engine's receipt for that request
// shows up the page asks for a jump to the session.
(function () {
  'use strict';
  let delivered = null;
  let jumped = false;
  const post = (m) => window.webkit.messageHandlers.liveHud.postMessage(m);
  window.__qmApplyLivePayload = function (payload) {
    const snap = payload && payload.snapshot;
    if (!snap) return;
    const rows = snap.sessions || [];
    if (payload.opening && !snap.claude_live_hook_installed) {
      post({cmd: 'configureHook', remove: false});
      return;
    }
    if (delivered === null) {
      const row = rows.find((s) => s.status === 'working' && (s.delivery || []).includes('hook'));
      if (!row) return;
      delivered = 'pending';
      window.webkit.messageHandlers.workshop
        .postMessage({cmd: 'deliver', session_id: row.session_id, turn_started_ms: row.turn_started_ms, mode: 'hook',
                      text: '先看一下错误日志再继续。'})
        .then((id) => {
          delivered = id;
          if (/^[0-9a-f-]{36}$/.test(id)) post({cmd: 'setTheme', theme: 'espresso'});
        }, () => { delivered = null; });
      return;
    }
    if (!jumped && typeof delivered === 'string' && delivered.length === 36) {
      const row = rows.find((s) => s.receipt && s.receipt.request_id === delivered);
      if (!row) return;
      jumped = true;
      post({cmd: 'jumpSession', session_id: row.session_id});
    }
  };
})();
