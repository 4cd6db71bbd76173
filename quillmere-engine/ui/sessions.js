// The session drawer; the shell shows its placeholder until this view lands.
(function () {
  'use strict';

  window.viewState('sessions', {
    drawer: null,
    drawerToken: 0,
    drawerPlant: '',
  });
})();
