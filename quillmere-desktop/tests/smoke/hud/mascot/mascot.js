// Stands in for the live HUD page's script in the desktop smoke test: when
// the app's first payload arrives it answers through the "liveHud" bridge.
(function () {
  'use strict';
  let answered = false;
  window.__qmApplyLivePayload = function (payload) {
    if (answered || !payload || typeof payload.mascot !== 'string' || payload.detachedDraft !== true) return;
    answered = true;
    const post = (m) => window.webkit.messageHandlers.liveHud.postMessage(m);
    post({cmd: 'setTheme', theme: 'pine'});
    post({cmd: 'setMascot', mascot: 'bot'});
    post({cmd: 'resize', height: 321.4});
  };
})();
