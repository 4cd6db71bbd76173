// The task workshop (`Kitchen`); the shell shows its placeholder until this view
// lands.
(function () {
  'use strict';
})();
