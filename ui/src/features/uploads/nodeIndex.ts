// Look-ups over the stored upload lists: a node by id, its top-level row, its cloud folder, and the
// forest with fields of some nodes replaced. Each index is built once per stored list (the list is
// replaced on every change, never changed in place) and owns nothing else; it never writes the store.
import { transferStore, uploadFinishedById, type UploadOwner, type UploadTaskNode } from '../../stores/transferStore';

const ts = () => transferStore.getState();

/** The forest with `fields` applied to the nodes named in `updates`, copied once. */
export function withNodeFields(nodes: UploadTaskNode[], updates: Map<string, Partial<UploadTaskNode>>): UploadTaskNode[] {
  let changed = false;
  const next = nodes.map((n) => {
    const own = updates.get(n.id);
    const children = n.children ? withNodeFields(n.children, updates) : undefined;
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

// Every node of a stored list with its top-level row and its parent, built once per list (the list is
// replaced on every change): a look-up per finished file instead of walks of the whole tree.
const placed = new WeakMap<UploadTaskNode[], Map<string, Placed>>();
function placedIn(rows: UploadTaskNode[]): Map<string, Placed> {
  let index = placed.get(rows);
  if (index) return index;
  const built = new Map<string, Placed>();
  const visit = (node: UploadTaskNode, row: UploadTaskNode, parent?: UploadTaskNode) => {
    // The first in walk order wins, as a walk would find it.
    if (!built.has(node.id)) built.set(node.id, { node, row, parent });
    for (const child of node.children ?? []) visit(child, row, node);
  };
  for (const row of rows) visit(row, row);
  placed.set(rows, built);
  return built;
}

/** Every node of the stored list `rows` by id, with its top-level row and its parent (built once per list). */
export function placedNodes(rows: UploadTaskNode[] = ts().uploadTasks): ReadonlyMap<string, Readonly<Placed>> {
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
