// The community page; the shell shows its placeholder until this view lands.
(function () {
  'use strict';

  window.viewState('community', {
    joinedPlanets: [],
    communityFilter: 'all',
    selectedPlanetId: null,
  });
})();
