// The task cache's rule for the poll's answers: an answer asked before a task's last event, or one that
// would take a task out of Completed, never overrides what is known.
import { describe, expect, it } from 'vitest';
import type { TaskInfo } from '../../platform/commands';
import { KnownTasks } from './knownTasks';

const uploading = { id: 't', status: 'Uploading', progress: { percentage: 40, speed: 5 } } as TaskInfo;

describe('KnownTasks.takeAnswer', () => {
  it.each([
    ['no event since the ask', 'Uploading', () => {}],
    ['a status event after the ask', 'Paused', (k: KnownTasks) => k.onEvent('TaskStatusChanged', { taskId: 't', newStatus: 'Paused' })],
    ['a pause the page applied after the ask', 'Paused', (k: KnownTasks) => k.applyPaused(['t'])],
  ])('%s: the task reads %s', (_, status, meanwhile) => {
    const known = new KnownTasks();
    known.onEvent('TaskCreated', { taskId: 't' });
    const asked = known.events;
    meanwhile(known);
    expect(known.takeAnswer(['t'], [uploading], asked)).toEqual([]);
    expect(known.known.get('t')?.status).toBe(status);
  });

  it('a completed task stays completed, asked before or after; a task the core no longer has is forgotten', () => {
    const known = new KnownTasks();
    known.onEvent('TaskCompleted', { taskId: 't' });
    known.onEvent('TaskCreated', { taskId: 'gone' });
    expect(known.takeAnswer(['t', 'gone'], [uploading], known.events)).toEqual(['gone']);
    expect(known.known.get('t')?.status).toBe('Completed');
    expect(known.known.has('gone')).toBe(false);
  });
});
