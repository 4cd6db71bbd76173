// The weather and visitor journal (`FarmWeather`); the shell shows its placeholder
// until this view lands.
(function () {
  'use strict';
})();
