// The farm view; the shell shows its placeholder until this view lands.
(function () {
  'use strict';

  window.viewState('farm', {
    farm: {
      data: null, error: '', mode: 'task', win: 7, sort: 't', menu: false, view: 'all', focus: null, list: [], compact: false, anim: null,
      sel: null, popId: null, cuts: null, harvestIds: [], placing: false, undoBeds: null,
      liveSrc: null, live: {}, liveById: {}, workshop: '',
      deck: null, skipped: new Set(), letterDay: null, judging: false, judgingIds: new Set(), plantQueue: [], plantJudging: new Set(),
      plantNotes: {}, noteTimer: null, recall: {},
    },
    catchup: { brief: null, loading: false, error: '', mode: 'strip', focusIdx: 0, awayMinutes: 0, token: 0 },
    todayContrastOpen: false,
    todayContrastPair: null,
    todayContrastLoading: false,
  });
})();
