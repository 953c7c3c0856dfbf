import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./index.css";
import { startUp } from "./startup";
import { App } from "./App";

startUp();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
