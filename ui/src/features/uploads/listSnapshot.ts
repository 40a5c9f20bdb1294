// One tick's view of the stored upload lists (nodes by id, the finished and the failed rows) and each
// row's files, each rebuilt only when its list or row was replaced. Read-only: owns caches, never writes.
import { transferStore, uploadFinishedById, type UploadTaskNode } from '../../stores/transferStore';

const ts = () => transferStore.getState();

/** One tick's view of the lists: nodes by id and the finished and failed rows. */
export interface Snapshot {
  /** The stored node of `id`. */
  node: (id: string) => UploadTaskNode | undefined;
  /** Every stored node. */
  nodes: () => Iterable<UploadTaskNode>;
  finished: { has: (id: string) => boolean };
  errors: Set<string>;
}

// Each part is rebuilt only when its list changed since the last tick. The map of every node is built at
// its first use: the top-level rows, which are what is shown most of the time, are found without it.
let lastNodes: { of: UploadTaskNode[]; top: Map<string, UploadTaskNode>; all?: Map<string, UploadTaskNode> } | undefined;
let lastErrors: { of: unknown[]; ids: Set<string> } | undefined;

function allNodes(of: UploadTaskNode[]): Map<string, UploadTaskNode> {
  const nodes = new Map<string, UploadTaskNode>();
  const visit = (n: UploadTaskNode) => {
    nodes.set(n.id, n);
    if (n.children) for (const c of n.children) visit(c);
  };
  for (const row of of) visit(row);
  return nodes;
}

export function snapshot(): Snapshot {
  const s = ts();
  if (lastNodes?.of !== s.uploadTasks) lastNodes = { of: s.uploadTasks, top: new Map(s.uploadTasks.map((r) => [r.id, r])) };
  if (lastErrors?.of !== s.uploadError) lastErrors = { of: s.uploadError, ids: new Set(s.uploadError.map((e) => e.id)) };
  const nodes = lastNodes;
  const all = () => (nodes.all ??= allNodes(nodes.of));
  // The records' index grows with the appended records instead of being rebuilt at every registration.
  return {
    node: (id) => nodes.top.get(id) ?? all().get(id),
    nodes: () => all().values(),
    finished: uploadFinishedById(s),
    errors: lastErrors.ids,
  };
}

/** The files below a node and its folders without children, kept while the node is unchanged. */
interface RowIndex {
  files: UploadTaskNode[];
  emptyFolders: number;
  /** Positions in `files` by file id, built at the first failed file looked up. */
  at?: Map<string, number>;
}
const indexes = new WeakMap<UploadTaskNode, RowIndex>();

export function indexOf(row: UploadTaskNode): RowIndex {
  let index = indexes.get(row);
  if (index) return index;
  const files: UploadTaskNode[] = [];
  let emptyFolders = 0;
  const visit = (n: UploadTaskNode) => {
    if (n.type === 'file') {
      files.push(n);
      return;
    }
    if (!n.children || n.children.length === 0) emptyFolders += 1;
    else for (const c of n.children) visit(c);
  };
  visit(row);
  index = { files, emptyFolders };
  indexes.set(row, index);
  return index;
}
