// The deploy preview window; the shell shows its placeholder until this view
// lands.
(function () {
  'use strict';

  window.viewState('deployment', {
    deployModal: { target: 'claude_md', scope: 'project', mode: 'shadow', projectDir: null, loading: false, preview: null, error: '' },
  });
})();
