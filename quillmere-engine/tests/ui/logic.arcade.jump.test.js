// Pillar jump: posts, the jump plan, rewards, the rescue cloud, the music
// post and the work drop.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { A, game, run } = require('./fixtures/arcade.js');

const post = (o) => Object.assign({ index: 1, baseX: 0, x: 0, top: 306, width: 80, kind: 'wood', narrow: false, amp: 0, speed: 0, phase: 0, claimed: false, stood: 0 }, o);

test('generated posts: gaps, heights and widths in range; never two music, spring or moving posts in a row', () => {
  for (let seed = 1; seed <= 40; seed++) {
    const rng = A.seeded(seed);
    const posts = [post({ index: 0, baseX: 150, x: 150, width: 92 })];
    for (let i = 1; i < 200; i++) posts.push(A.jumpPost(i, posts[i - 1], rng));
    for (let i = 1; i < posts.length; i++) {
      const [a, b] = [posts[i - 1], posts[i]];
      const d = Math.min(1, i / 24);
      const gap = b.baseX - a.baseX;
      assert.ok(i === 1 ? gap >= 115 && gap <= 148 : gap >= 98 && gap <= Math.round(172 + 78 * d), `gap ${gap} at ${i}`);
      assert.ok(b.top >= 272 && b.top <= 326);
      assert.ok(b.width >= 44 && b.width <= 92);
      for (const k of ['music', 'spring', 'moving']) assert.ok(!(a.kind === k && b.kind === k), `two ${k} posts at ${i} (seed ${seed})`);
      if (b.kind === 'moving') assert.ok(i >= 6 && b.width >= 64 && b.width <= 82);
      if (b.narrow) assert.ok(i >= 3 && b.width <= 54);
      if (b.kind === 'wood' || b.kind === 'stone') assert.equal(b.kind, i % 2 ? 'stone' : 'wood');
    }
  }
});

test('the jump plan: distance, flight time and arc from the charge; a moving post is judged at the landing time', () => {
  const cur = post({ index: 0, baseX: 150, x: 150, width: 92 });
  const next = post({ baseX: 300, x: 300, width: 80 });
  const soft = A.jumpPlan(0.04, cur, next, 150, 0);
  assert.ok(Math.abs(soft.dist - 62.08) < 1e-9);
  assert.equal(soft.target, 'miss', 'a release at once lands on neither post');
  const full = A.jumpPlan(1, post({ ...cur, kind: 'spring' }), next, 150, 0);
  assert.deepEqual([full.dist, Math.round(full.time * 100) / 100, full.arc], [304, 0.69, 166]);
  const hit = A.jumpPlan((150 - 52) / 252, cur, next, 150, 0);
  assert.deepEqual([hit.target, hit.bullseye], ['next', true]);
  const edge = A.jumpPlan((150 + 0.5 * 80 - 52) / 252, cur, next, 150, 0);
  assert.deepEqual([edge.target, edge.bullseye], ['next', false]);
  const back = A.jumpPlan(0.04, cur, next, 150 - 50, 0);
  assert.equal(back.target, 'back');
  // moving: at the release it sits at 300 (a hit there); by the landing it has swung 60 to the right
  const mover = post({ baseX: 300, kind: 'moving', amp: 60, speed: Math.PI / 2 / (0.44 + 0.14 * 0.4), phase: 0 });
  const plan = A.jumpPlan(0.4, cur, mover, 150, 0);
  assert.ok(Math.abs(A.jumpPostX(mover, plan.time) - 360) < 1e-6);
  assert.equal(A.jumpPlan(0.4, cur, post({ baseX: 300 }), 150, 0).target, 'next');
  assert.equal(plan.target, 'miss', 'judged where the post will be, not where it was');
});

function jumpTo(g, target) {
  const s = g.s;
  const next = s.posts[s.cur + 1];
  const x = A.jumpPostX(next, s.t + 0.5) + target;
  g.press();
  s.charge = A.clamp((x - s.x - 52) / 252, 0, 1);
  // the flight time depends on the charge; settle on a fixed point of it
  for (let i = 0; i < 5; i++) {
    const plan = A.jumpPlan(s.charge, s.posts[s.cur], next, s.x, s.t);
    s.charge = A.clamp((A.jumpPostX(next, s.t + plan.time) + target - s.x - 52) / 252, 0, 1);
  }
  g.release();
  run(g, 1);
}

test('landings pay: bullseye streaks grow the reward, a landing off centre breaks the streak', () => {
  const { g, fx, save } = game(A.createJump, { seed: 3 });
  g.s.posts.slice(1).forEach((p) => { p.kind = 'wood'; p.narrow = false; p.amp = 0; });
  jumpTo(g, 0);
  assert.equal(g.s.cur, 1);
  assert.deepEqual([g.s.score, g.s.coins, g.s.streak], [3, 6, 1], '1 + 2 × 1 points, 2 + 3 + 1 coins');
  assert.ok(fx.has('text', '正中靶心! +3'));
  jumpTo(g, 0);
  assert.deepEqual([g.s.score, g.s.streak], [3 + 5, 2]);
  assert.ok(fx.has('text', '正中靶心 连击x2! +5'));
  jumpTo(g, g.s.posts[g.s.cur + 1].width * 0.4);
  assert.deepEqual([g.s.score, g.s.streak, g.s.jumps], [9, 0, 3]);
  assert.equal(save.get().coins, 40 + g.s.coins);
  assert.equal(save.get().bestJumpStreak, 2);
});

test('special posts: narrow pays double, moving and spring add to the landing, a music post pays once after 0.9 s', () => {
  const { g, fx } = game(A.createJump, { seed: 5 });
  const [, p1, p2, p3] = g.s.posts;
  Object.assign(p1, { kind: 'wood', narrow: true, amp: 0 });
  Object.assign(p2, { kind: 'spring', narrow: false, amp: 0 });
  Object.assign(p3, { kind: 'music', narrow: false, amp: 0 });
  jumpTo(g, p1.width * 0.4);
  assert.deepEqual([g.s.score, g.s.coins], [2, 4]);
  assert.ok(fx.has('text', '窄桩 ×2!'));
  jumpTo(g, p2.width * 0.4);
  assert.deepEqual([g.s.score, g.s.coins], [2 + 5, 4 + 5]);
  assert.ok(fx.has('text', '弹性桩起飞! +5'));
  jumpTo(g, p3.width * 0.4);
  const before = g.s.score;
  run(g, 0.5);
  assert.equal(g.s.score, before, 'standing 0.9 s in total');
  run(g, 2);
  assert.equal(g.s.score, before + 20);
  assert.ok(fx.has('text', '八音盒奖励! +15 铜币 +20 分'));
});

test('a miss: the rescue cloud carries the character back; without clouds the run ends; a drop on the end screen waits for the next run', () => {
  const { g, fx } = game(A.createJump, { seed: 9 });
  g.workDrop();
  assert.deepEqual([g.s.aims, g.s.clouds], [3, 1]);
  g.press();
  g.release();
  assert.equal(g.s.aims, 2, 'one aim per jump');
  run(g, 0.5);
  assert.equal(g.s.state, 'cloud_rescue');
  assert.ok(fx.has('toast', '救生云生效！已把你稳稳托回木桩，继续起跳吧。'));
  run(g, 0.8);
  assert.deepEqual([g.s.state, g.s.cur, g.s.clouds], ['idle', 0, 0]);
  g.press();
  g.release();
  run(g, 3);
  assert.equal(g.s.state, 'ended');
  const over = fx.list.filter((e) => e.kind === 'overlay').at(-1).notice;
  assert.equal(over.title, '稳稳跃过 0 座mere木桩');
  g.workDrop();
  assert.deepEqual([g.s.aims, g.s.clouds], [1, 0], 'not into the ended run');
  assert.equal(g.key('r', true), true);
  assert.deepEqual([g.s.state, g.s.aims, g.s.clouds], ['idle', 3, 1]);
});

test('a freeze or leaving cancels a charge; the first jump is hinted', () => {
  const { g } = game(A.createJump);
  g.key(' ', true);
  run(g, 0.3);
  assert.ok(g.s.charge > 0.2);
  g.resume();
  assert.deepEqual([g.s.state, g.s.charge, g.s.taken], ['idle', 0, 0.65]);
  g.key(' ', true);
  g.leave();
  assert.equal(g.s.state, 'idle');
});
