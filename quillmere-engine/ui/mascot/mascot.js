// The live HUD page script; it shows nothing until this page lands.
(function () {
  'use strict';
})();
