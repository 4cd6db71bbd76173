// The task page (list, report card, board and review); the shell shows its
// placeholder until this view lands.
(function () {
  'use strict';

  window.viewState('tasks', {
    board: { data: null, error: '', dayLimit: 5, deck: null },
    tasksStale: false,
    selectedTaskId: null,
    taskLive: false,
    tasksRightTab: 'detail',
    activeTaskDetail: null,
    taskDetailLoading: false,
    subtaskVerdictFilter: null,
    expandedSubtasks: new Set(),
    skillPackMap: {},
    skillPackLoading: false,
    taskReviewLoading: false,
    taskReviewStream: null,
    taskReviewEventSource: null,
    reviewAiMode: 'cards',
    reviewSkillFormat: 'block',
    skillInstallTarget: 'project_claude',
    installingSkill: false,
    installedSkills: new Set(),
  });
})();
