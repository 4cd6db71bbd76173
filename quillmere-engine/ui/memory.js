// The memory view and quick recall; the shell shows its placeholder until this
// view lands.
(function () {
  'use strict';

  window.viewState('memory', {
    memoryDeckFilter: 'summary',
    dream: { task: '', data: null, running: false, continuous: false, error: '', exported: '', request: 0, openSources: new Set() },
    showFullPortrait: false,
    expandedPlaybooks: new Set(),
    recallQuery: '',
    recallStrict: false,
    recallResult: null,
    redactCopyText: '',
  });
})();
