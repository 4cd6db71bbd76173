// The arcade (`Arcade`, with its save `MereState` and sounds `MereAudio`); the
// shell shows its placeholder until this view lands.
(function () {
  'use strict';
})();
