// The route tree: one root layout, the sign-in and application branches.
import { createBrowserRouter, Navigate } from 'react-router';
import { LoadingPage } from '../routes/LoadingPage';
import { LoginPage } from '../routes/LoginPage';
import { PATHS } from '../routes/paths';
import { FolderPage } from '../routes/FolderPage';
import { MaterialPage } from '../routes/MaterialPage';
import { TransferPage } from '../routes/TransferPage';
import { SpaceChooserPage } from '../routes/SpaceChooserPage';
import { ApplicationFrame, RootLayout, SignInLayout } from './layouts';
import { RouteErrorView } from './RouteErrorView';


export const routes = [
  {
    Component: RootLayout,
    // A path outside the table renders nothing; a page that fails shows the error view.
    ErrorBoundary: RouteErrorView,
    children: [
      { path: PATHS.root, element: <Navigate to={PATHS.material} replace /> },
      {
        Component: SignInLayout,
        children: [
          { path: PATHS.login, Component: LoginPage },
          { path: PATHS.org, Component: SpaceChooserPage },
          { path: PATHS.loading, Component: LoadingPage },
        ],
      },
      {
        Component: ApplicationFrame,
        children: [
          { path: PATHS.material, Component: MaterialPage },
          { path: PATHS.folder, Component: FolderPage },
          { path: PATHS.transmission, Component: TransferPage },
        ],
      },
    ],
  },
];

export const createRouter = () => createBrowserRouter(routes);
