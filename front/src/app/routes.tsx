import { Route, Routes } from "react-router";
import { Home } from "../screens/Home";

/** Paths that match no route render nothing; the bars stay. */
export function AppRoutes() {
  return (
    <Routes>
      <Route path="/" element={<Home />} />
      <Route path="*" element={null} />
    </Routes>
  );
}
