import { HashRouter } from "react-router-dom";
import { Frame } from "@/components/frame/frame";

export function App() {
  return (
    <HashRouter>
      <Frame />
    </HashRouter>
  );
}
