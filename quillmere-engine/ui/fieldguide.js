// The field guide module (`QuillmereFieldGuide`); the shell shows its placeholder
// until this view lands. It loads before the shell and keeps its own state.
(function () {
  'use strict';
})();
