// Settings and the first run; the shell shows its placeholder until this view
// lands.
(function () {
  'use strict';

  window.viewState('settings', {
    settingsPane: 'ai',
    aiTests: {},
    aiChecks: {},
    checkingProviders: false,
    welcome: null,
  });
})();
