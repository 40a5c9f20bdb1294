// Set while the interface itself drags local files out of the window; a drop on the window then is
// the interface's own drag coming back and is ignored.
export const internalDragState = { active: false };
