// The tips dialog and the global dialog host.
import { appStore } from '../appStore';
import { useApp } from './shared';

export function TipsDialog() {
  const { open, props } = useApp((s) => ({ open: s.isTipsDialogOpen, props: s.tipsDialogProps }));
  if (!open || !props) return null;
  const close = () => appStore.getState().closeTipsDialog();
  return (
    <div className="tips-backdrop">
      <div className="tips-dialog" role="dialog" data-testid="tips-dialog">
        <button type="button" className="icon-button tips-close" onClick={close}>
          <span className="sr-only">Close</span>×
        </button>
        <img src={props.image} alt="" draggable={false} />
        <h3>{props.title}</h3>
        <p>{props.description}</p>
        <button
          type="button"
          className="btn btn-primary"
          onClick={() => {
            props.onConfirm();
            close();
          }}
        >
          {props.btnText}
        </button>
      </div>
    </div>
  );
}

export function GlobalDialogHost() {
  const { open, content } = useApp((s) => ({ open: s.isGlobalDialogOpen, content: s.globalDialogComponent }));
  if (!open) return null;
  return (
    <div className="global-dialog" data-testid="global-dialog">
      {content}
    </div>
  );
}

