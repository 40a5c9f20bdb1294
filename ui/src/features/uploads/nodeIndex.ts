// Look-ups over the stored upload lists: a node by id, its top-level row, its cloud folder, and the
// forest with fields of some nodes replaced. Each index is built once per stored list (the list is
// replaced on every change, never changed in place) and owns nothing else; it never writes the store.
import { transferStore, uploadFinishedById, type UploadOwner, type UploadTaskNode } from '../../stores/transferStore';

const ts = () => transferStore.getState();

/**
 * The forest with `fields` applied to the nodes named in `updates`, copied once. The copy has the shape of
 * `nodes` (no node added, moved or removed), so it keeps their index of places instead of a new walk.
 */
export function withNodeFields(nodes: UploadTaskNode[], updates: Map<string, Partial<UploadTaskNode>>): UploadTaskNode[] {
  const next = replaceFields(nodes, updates);
  const shape = shapes.get(nodes);
  const sameShape = [...updates.values()].every((u) => !('children' in u) && !('id' in u));
  if (shape && next !== nodes && sameShape) shapes.set(next, shape);
  return next;
}

function replaceFields(nodes: UploadTaskNode[], updates: Map<string, Partial<UploadTaskNode>>): UploadTaskNode[] {
  let changed = false;
  const next = nodes.map((n) => {
    const own = updates.get(n.id);
    const children = n.children ? replaceFields(n.children, updates) : undefined;
    if (!own && children === n.children) return n;
    changed = true;
    return { ...n, ...own, ...(children ? { children } : {}) };
  });
  return changed ? next : nodes;
}

// The ids of the top-level rows, per stored list: a look-up per created task, not a scan of every row.
const topIds = new WeakMap<UploadTaskNode[], Set<string>>();
export function topRowIds(rows: UploadTaskNode[]): Set<string> {
  let ids = topIds.get(rows);
  if (!ids) {
    ids = new Set(rows.map((r) => r.id));
    topIds.set(rows, ids);
  }
  return ids;
}

export interface Placed {
  node: UploadTaskNode;
  row: UploadTaskNode;
  parent?: UploadTaskNode;
}

/** A node by id with its top-level row and its parent, in one stored list. */
export interface PlacedIndex {
  get(id: string): Placed | undefined;
}

// The place of every node of a stored list (its positions from the top-level list down), built once per
// shape: a list whose nodes only had fields replaced (the task ids a walk writes) keeps the index of the
// list it was copied from, so a look-up per finished file costs neither a walk of the whole tree nor a
// new index per write.
const shapes = new WeakMap<UploadTaskNode[], Map<string, number[]>>();

function shapeOf(rows: UploadTaskNode[]): Map<string, number[]> {
  let shape = shapes.get(rows);
  if (shape) return shape;
  const built = new Map<string, number[]>();
  const visit = (node: UploadTaskNode, path: number[]) => {
    // The first in walk order wins, as a walk would find it.
    if (!built.has(node.id)) built.set(node.id, path);
    node.children?.forEach((child, i) => visit(child, [...path, i]));
  };
  rows.forEach((row, i) => visit(row, [i]));
  shape = built;
  shapes.set(rows, shape);
  return shape;
}

function placedIn(rows: UploadTaskNode[]): PlacedIndex {
  const shape = shapeOf(rows);
  return {
    get(id) {
      const path = shape.get(id);
      if (!path) return undefined;
      const row = rows[path[0]];
      let node = row;
      let parent: UploadTaskNode | undefined;
      for (let i = 1; i < path.length; i += 1) {
        parent = node;
        node = node.children![path[i]];
      }
      return { node, row, parent };
    },
  };
}

/** Every node of the stored list `rows` by id, with its top-level row and its parent (built once per shape). */
export function placedNodes(rows: UploadTaskNode[] = ts().uploadTasks): PlacedIndex {
  return placedIn(rows);
}

/** The top-level row holding node `id`. */
export function rowOf(id: string, rows: UploadTaskNode[] = ts().uploadTasks): UploadTaskNode | undefined {
  return placedIn(rows).get(id)?.row;
}

export function nodeOf(id: string, rows: UploadTaskNode[] = ts().uploadTasks): UploadTaskNode | undefined {
  return placedIn(rows).get(id)?.node;
}

/**
 * The cloud folder a file belongs in: its row's target for a top-level file, else its folder's cloud id.
 * `rows`: the stored list to look in (one read before a removal).
 */
export function parentCloudIdOf(id: string, rows: UploadTaskNode[] = ts().uploadTasks): string | undefined {
  const at = placedIn(rows).get(id);
  if (!at) return undefined;
  if (at.row.id === id) return at.row.remoteFolderId;
  const parent = at.parent;
  const info = parent && ts().uploadedFolderInfo.find((f) => f.id === parent.id);
  return info ? String(info.remoteId) : undefined;
}

export const sameOwner = (a: UploadOwner | undefined, b: UploadOwner | undefined) =>
  !a || (b !== undefined && a.userId === b.userId && a.spaceId === b.spaceId);

export const isFinished = (id: string) => uploadFinishedById(ts()).has(id) || ts().isUploadFinishedQueued(id);

/** The folders from `row` down to the parent of node `id`, or undefined when `id` is not below `row`. */
export function folderChain(row: UploadTaskNode, id: string): UploadTaskNode[] | undefined {
  const path: UploadTaskNode[] = [];
  const visit = (n: UploadTaskNode): boolean => {
    if (n.id === id) return true;
    if (n.type !== 'folder') return false;
    path.push(n);
    for (const c of n.children ?? []) if (visit(c)) return true;
    path.pop();
    return false;
  };
  return visit(row) ? path : undefined;
}
