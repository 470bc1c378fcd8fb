import { afterEach, expect, test, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { Link, MemoryRouter, Route, Routes, useNavigate } from "react-router";
import { ScrollToTop } from "./ScrollToTop";

afterEach(() => vi.restoreAllMocks());

function Back() {
  const navigate = useNavigate();
  return <button onClick={() => navigate(-1)}>back</button>;
}

test("a new screen starts at its top, going back does not", async () => {
  const scrollTo = vi.spyOn(window, "scrollTo").mockImplementation(() => {});
  render(
    <MemoryRouter initialEntries={["/"]}>
      <ScrollToTop />
      <Routes>
        <Route path="/" element={<Link to="/login">login</Link>} />
        <Route path="/login" element={<Back />} />
      </Routes>
    </MemoryRouter>,
  );
  expect(scrollTo).not.toHaveBeenCalled();

  await act(async () => fireEvent.click(screen.getByText("login")));
  expect(scrollTo).toHaveBeenCalledTimes(1);
  expect(scrollTo).toHaveBeenCalledWith(0, 0);

  await act(async () => fireEvent.click(screen.getByText("back")));
  expect(screen.getByText("login")).toBeTruthy();
  expect(scrollTo).toHaveBeenCalledTimes(1);
});
