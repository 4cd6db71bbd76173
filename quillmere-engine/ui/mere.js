// The skyline and meadow scene (`MereScene`); the shell shows its placeholder until
// this view lands.
(function () {
  'use strict';
})();
